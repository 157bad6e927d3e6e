#pragma once

// The JSON value of the program's files. Only declared here: code that builds or reads a value
// includes <nlohmann/json.hpp> itself, so that the many files which merely pass one on need not
// compile the whole library.

#include <nlohmann/json_fwd.hpp>

#include <memory>

using Json = nlohmann::ordered_json;

// A JSON value kept by a record or store whose header only declares Json. Owns and copies its
// value like a member of type Json would; reach the value with * or ->. Empty object by default;
// a moved-from box holds nothing until it is assigned again.
class JsonBox {
public:
    JsonBox();
    JsonBox(const Json& value); // implicit, like assigning a Json to a Json member
    JsonBox(Json&& value);
    JsonBox(const JsonBox& other);
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(const JsonBox& other);
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    Json& operator*() { return *m_value; }
    const Json& operator*() const { return *m_value; }
    Json* operator->() { return m_value.get(); }
    const Json* operator->() const { return m_value.get(); }

private:
    std::unique_ptr<Json> m_value;
};

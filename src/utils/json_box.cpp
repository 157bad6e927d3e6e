/*
 * Defines JsonBox's special members where Json is a complete type, which unique_ptr needs to
 * delete it.
 */
#include "utils/json_box.h"

#include <nlohmann/json.hpp>

JsonBox::JsonBox() : m_value(std::make_unique<Json>(Json::object())) {}
JsonBox::JsonBox(const Json& value) : m_value(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : m_value(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : m_value(std::make_unique<Json>(*other)) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
// The copy is made before the old value is released, so assigning a box to itself works.
JsonBox& JsonBox::operator=(const JsonBox& other) {
    m_value = std::make_unique<Json>(*other);
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;
JsonBox::~JsonBox() = default;

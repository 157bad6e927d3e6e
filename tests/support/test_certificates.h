#pragma once

// X.509 certificates made on the fly for tests (Ed25519, self-made issuer), so no fixture
// files are needed.

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

struct TestCertificate {
    QByteArray pem;
    QByteArray der;
};

using SubjectFields = QList<std::pair<QByteArray, QString>>;

// Issuer "CN=Test CA,O=Test", serial A1B2C3, valid from 01.02.2026 08:00:00 to 31.12.2030 23:59:59
// UTC. The default subject is C=DE, O=Grüne Wiese GmbH, CN=Anna Beispiel, emailAddress=anna@example.org.
// Other validity times as generalized time ("20200101000000Z").
TestCertificate make_test_certificate(const SubjectFields& subject = {},
                                      const QByteArray& not_before = "20260201080000Z",
                                      const QByteArray& not_after = "20301231235959Z");

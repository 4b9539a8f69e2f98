// The service client against a real HTTPS peer (loopback, test CA, certificate checking on) and the real
// Secret Service of the test session.
#include "Await.h"
#include "TestPeer.h"

#include "platform/linux/SecretServiceStore.h"
#include "service/API.h"
#include "service/CredentialStore.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QtTest>

#include <stop_token>

using namespace std::chrono_literals;

namespace {

// A host of this process alone, so that tokens saved by other suites in the same keyring never meet ours.
QString ownHost(const char* tag) {
    return QStringLiteral("%1-%2.service.test").arg(QLatin1StringView(tag)).arg(QCoreApplication::applicationPid());
}

Result<QByteArray> exchange(API& api, QString path, std::optional<QByteArray> body = std::nullopt,
                            bool authenticated = false, std::stop_token cancel = {}) {
    return awaitTask(api.request(std::move(path), std::move(body), authenticated, std::move(cancel)));
}

TestPeer::Reply stalled() {
    TestPeer::Reply reply;
    reply.stall = true;
    return reply;
}

} // namespace

class ApiTest final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        m_peer = std::make_unique<TestPeer>(ownHost("api"));
        QVERIFY(m_peer->isListening());
        m_api = API::create(m_peer->server(), m_secrets, m_peer->transport()).value();
    }

    void init() {
        m_peer->setHandler({});
        m_peer->setDown(false);
    }

    void addressRules_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("base"); // empty: refused

        QTest::newRow("plain") << "https://studio.example.com" << "https://studio.example.com";
        QTest::newRow("upper case and slash") << "https://Studio.Example.COM/" << "https://studio.example.com";
        QTest::newRow("port 443") << "https://studio.example.com:443" << "https://studio.example.com";
        QTest::newRow("port 443 and slash") << "https://STUDIO.example.com:443/" << "https://studio.example.com";
        QTest::newRow("IPv6 literal") << "https://[::1]" << "https://[::1]";

        const QString refused;
        QTest::newRow("no scheme") << "studio.example.com" << refused;
        QTest::newRow("http") << "http://studio.example.com" << refused;
        QTest::newRow("scheme in capitals") << "HTTPS://studio.example.com" << refused;
        QTest::newRow("mixed-case scheme") << "Https://studio.example.com" << refused;
        QTest::newRow("path") << "https://studio.example.com/api" << refused;
        QTest::newRow("double slash path") << "https://studio.example.com//" << refused;
        QTest::newRow("query") << "https://studio.example.com/?a=1" << refused;
        QTest::newRow("empty query") << "https://studio.example.com?" << refused;
        QTest::newRow("fragment") << "https://studio.example.com#top" << refused;
        QTest::newRow("empty fragment") << "https://studio.example.com/#" << refused;
        QTest::newRow("user") << "https://editor@studio.example.com" << refused;
        QTest::newRow("user and password") << "https://editor:secret@studio.example.com" << refused;
        QTest::newRow("empty user") << "https://@studio.example.com" << refused;
        QTest::newRow("other port") << "https://studio.example.com:8443" << refused;
        QTest::newRow("no host") << "https://" << refused;
        QTest::newRow("empty host, slash") << "https:///" << refused;
        QTest::newRow("no authority") << "https:studio.example.com" << refused;
        QTest::newRow("empty") << "" << refused;
        QTest::newRow("leading space") << " https://studio.example.com" << refused;
        QTest::newRow("space in host") << "https://studio example.com" << refused;
    }

    void addressRules() {
        QFETCH(QString, typed);
        QFETCH(QString, base);
        Result<std::shared_ptr<API>> api = API::create(typed, m_secrets);
        if (base.isEmpty()) {
            QVERIFY(!api);
            QCOMPARE(api.error(), Error::api(0, QStringLiteral("Enter your studio’s HTTPS address, without a path.")));
        } else {
            QVERIFY(api);
            QCOMPARE((*api)->server(), base);
        }
    }

    // Requests leave exactly as framed: GET bare, POST with its JSON body and type, the token only when asked.
    void framing() {
        QVERIFY(m_api->credential().store(QStringLiteral("token-ä1")));

        QVERIFY(exchange(*m_api, QStringLiteral("/device/me"), std::nullopt, true));
        QVERIFY(exchange(*m_api, QStringLiteral("/device/pair"), QByteArray(R"({"code":"123"})"), false));

        const QList<TestPeer::Request> sent = m_peer->requests().mid(m_peer->requests().size() - 2);
        QCOMPARE(sent[0].method, QByteArray("GET"));
        QCOMPARE(sent[0].path, QByteArray("/device/me"));
        QVERIFY(sent[0].body.isEmpty());
        QVERIFY(!sent[0].headers.contains("content-type"));
        QCOMPARE(sent[0].headers.value("authorization"), QByteArray("Bearer token-\xc3\xa4" "1"));
        QCOMPARE(sent[0].headers.value("host"), ownHost("api").toUtf8());

        QCOMPARE(sent[1].method, QByteArray("POST"));
        QCOMPARE(sent[1].json().toObject().value(QLatin1StringView("code")).toString(), QStringLiteral("123"));
        QCOMPARE(sent[1].headers.value("content-type"), QByteArray("application/json"));
        QVERIFY(!sent[1].headers.contains("authorization"));
    }

    void answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message"); // the body itself when ok

        const QByteArray none;
        QTest::newRow("200 with body") << 200 << QByteArray(R"({"a":1})") << none << true << R"({"a":1})";
        QTest::newRow("204 empty") << 204 << QByteArray() << none << true << "";
        QTest::newRow("error text") << 403 << QByteArray(R"({"error":"This device was revoked."})") << none << false
                                    << "This device was revoked.";
        QTest::newRow("error text with other strings")
            << 409 << QByteArray(R"({"error":"Session closed.","code":"E12"})") << none << false << "Session closed.";
        QTest::newRow("error text and a number") << 403 << QByteArray(R"({"error":"Revoked.","code":7})") << none
                                                 << false << "Studio connection failed (403).";
        QTest::newRow("no error key") << 400 << QByteArray(R"({"message":"Bad."})") << none << false
                                      << "Studio connection failed (400).";
        QTest::newRow("array body") << 400 << QByteArray(R"(["error"])") << none << false
                                    << "Studio connection failed (400).";
        QTest::newRow("not JSON") << 500 << QByteArray("<html>Internal error</html>") << none << false
                                  << "Studio connection failed (500).";
        QTest::newRow("401 with text") << 401 << QByteArray(R"({"error":"Pair again."})") << none << false
                                       << "Pair again.";
        QTest::newRow("404 plain") << 404 << QByteArray("Not Found") << none << false
                                   << "Studio connection failed (404).";
        QTest::newRow("407 from the studio") << 407 << QByteArray("{}") << none << false
                                             << "Studio connection failed (407).";
        QTest::newRow("503 with text") << 503 << QByteArray(R"({"error":"Maintenance until 14:00."})") << none
                                       << false << "Maintenance until 14:00.";
        QTest::newRow("blank error text") << 422 << QByteArray(R"({"error":"  "})") << none << false
                                          << "Studio connection failed (422).";
        QTest::newRow("redirect not followed") << 302 << QByteArray() << QByteArray("/moved") << false
                                               << "Studio connection failed (302).";
        QTest::newRow("redirect with error text") << 301 << QByteArray(R"({"error":"Moved to a new studio."})")
                                                  << QByteArray("/moved") << false << "Moved to a new studio.";
    }

    void answers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, location);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        m_peer->setHandler([&](const TestPeer::Request&) { return TestPeer::Reply{status, body, 0ms, false, false, location}; });

        // A POST too: a followed 302 would turn it into a GET that might succeed.
        for (const std::optional<QByteArray>& payload : {std::optional<QByteArray>(), std::optional(QByteArray("{}"))}) {
            const Result<QByteArray> answer = exchange(*m_api, QStringLiteral("/device/sessions"), payload);
            QCOMPARE(answer.ok(), ok);
            if (ok) {
                QCOMPARE(answer.value(), message.toUtf8());
            } else {
                QCOMPARE(answer.error(), Error::api(status, message));
                QCOMPARE(answer.error().description(), message);
            }
        }
        QCOMPARE(m_peer->count("/moved"), 0);
    }

    void noTokenSendsNothing() {
        TestPeer peer(ownHost("unpaired"));
        QVERIFY(peer.isListening());
        std::shared_ptr<API> api = API::create(peer.server(), m_secrets, peer.transport()).value();
        QVERIFY(!api->hasSavedCredential());

        const Result<QByteArray> answer = exchange(*api, QStringLiteral("/device/me"), std::nullopt, true);
        QVERIFY(!answer);
        QCOMPARE(answer.error(), Error::api(401, QStringLiteral("Pair this Mac first.")));
        QVERIFY(peer.requests().isEmpty());

        // The same client still talks once no token is needed.
        QVERIFY(exchange(*api, QStringLiteral("/device/pair"), QByteArray("{}")));
        QCOMPARE(peer.requests().size(), 1);
    }

    // A path that would leave the studio's host is refused before anything is sent.
    void invalidPath_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("space") << "/device/sessions/a b/stop";
        QTest::newRow("other host") << "@elsewhere.test/device/me";
        QTest::newRow("port") << ":8443/device/me";
    }

    void invalidPath() {
        QFETCH(QString, path);
        const qsizetype before = m_peer->requests().size();
        const Result<QByteArray> answer = exchange(*m_api, path, std::nullopt, true);
        QVERIFY(!answer);
        QCOMPARE(answer.error(), Error::api(0, QStringLiteral("Invalid service address.")));
        QCOMPARE(m_peer->requests().size(), before);
    }

    // Limits shortened for the test; the idle and the total limit each end a stalled exchange.
    void timeLimits_data() {
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<int>("totalMs");
        QTest::newRow("idle limit") << 300 << 60'000;
        QTest::newRow("total limit") << 60'000 << 300;
    }

    void timeLimits() {
        QFETCH(int, idleMs);
        QFETCH(int, totalMs);
        TransportOptions transport = m_peer->transport();
        transport.idleLimit = std::chrono::milliseconds(idleMs);
        transport.totalLimit = std::chrono::milliseconds(totalMs);
        std::shared_ptr<API> api = API::create(m_peer->server(), m_secrets, transport).value();
        m_peer->setReply("/stall", stalled());
        const int before = m_peer->count("/stall");

        const Result<QByteArray> answer = exchange(*api, QStringLiteral("/stall/minutes"), QByteArray("{}"));
        QVERIFY(!answer);
        QCOMPARE(answer.error(), Error::transport(QStringLiteral("The request timed out.")));
        QCOMPARE(m_peer->count("/stall"), before + 1);
    }

    void cancellation() {
        m_peer->setReply("/stall", stalled());
        std::stop_source stop;
        QCoro::Task<Result<QByteArray>> pending = m_api->request(QStringLiteral("/stall/cancel"), {}, false, stop.get_token());
        QTRY_COMPARE_WITH_TIMEOUT(m_peer->count("/stall/cancel"), 1, 20'000);
        stop.request_stop();
        const Result<QByteArray> answer = awaitTask(std::move(pending));
        QVERIFY(!answer);
        QCOMPARE(answer.error().kind(), Error::Kind::Transport);
        QCOMPARE(answer.error().description(), QStringLiteral("Operation canceled"));
    }

    // A connection replaced while its exchange is in flight still delivers that exchange's outcome.
    void clientDroppedInFlight() {
        TestPeer::Reply slow;
        slow.delay = 200ms;
        slow.body = R"({"id":"s1","started_at":1})";
        m_peer->setReply("/slow", slow);
        std::shared_ptr<API> api = API::create(m_peer->server(), m_secrets, m_peer->transport()).value();
        QCoro::Task<Result<QByteArray>> pending = api->request(QStringLiteral("/slow"), QByteArray("{}"), false);
        api.reset();
        const Result<QByteArray> answer = awaitTask(std::move(pending));
        QVERIFY(answer);
        QCOMPARE(answer.value(), slow.body);
    }

    // Exchanges on one client run side by side, each with its own answer and its own limits.
    void concurrentExchanges() {
        m_peer->setHandler([](const TestPeer::Request& request) {
            TestPeer::Reply reply;
            reply.body = request.path;
            reply.delay = request.path.endsWith("slow") ? 300ms : 0ms;
            return reply;
        });
        QCoro::Task<Result<QByteArray>> slow = m_api->request(QStringLiteral("/side/slow"), std::nullopt, false);
        QCoro::Task<Result<QByteArray>> fast = m_api->request(QStringLiteral("/side/fast"), QByteArray("{}"), false);
        QCOMPARE(awaitTask(std::move(fast)).value(), QByteArray("/side/fast"));
        QCOMPARE(awaitTask(std::move(slow)).value(), QByteArray("/side/slow"));
    }

    // Failures below HTTP pass through with the platform's own text, never as a refusal by the studio.
    void transportFailures_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("studio down") << "down";
        QTest::newRow("connection dropped") << "drop";
        QTest::newRow("untrusted certificate") << "untrusted";
    }

    void transportFailures() {
        QFETCH(QString, what);
        TransportOptions transport = m_peer->transport();
        if (what == u"down")
            m_peer->setDown(true);
        if (what == u"drop")
        {
            TestPeer::Reply dropped;
            dropped.drop = true;
            m_peer->setReply("/drop", dropped);
        }
        if (what == u"untrusted")
            transport.extraCaCertificates.clear();
        std::shared_ptr<API> api = API::create(m_peer->server(), m_secrets, transport).value();
        const qsizetype before = m_peer->requests().size();

        const Result<QByteArray> answer = exchange(*api, QStringLiteral("/drop/me"));
        QVERIFY(!answer);
        QCOMPARE(answer.error().kind(), Error::Kind::Transport);
        QCOMPARE(answer.error().status(), 0);
        QVERIFY(!answer.error().description().isEmpty());
        QVERIFY(answer.error().description() != u"The request timed out.");
        if (what != u"drop")
            QCOMPARE(m_peer->requests().size(), before);
    }

private:
    std::shared_ptr<SecretStore> m_secrets = std::make_shared<SecretServiceStore>();
    std::unique_ptr<TestPeer> m_peer;
    std::shared_ptr<API> m_api;
};

QTEST_GUILESS_MAIN(ApiTest)
#include "tst_api.moc"

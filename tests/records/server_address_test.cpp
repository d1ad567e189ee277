// Secrets in the factory server's address, in every form libpq reads: they never
// show in what the tool prints, and the command line refuses an address that
// carries one (any user sees a command line).
#include "records/server_address.h"
#include "records/server_push.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tessaro::records {
namespace {

struct SecretForm {
    const char* address;
    const char* secret; // as libpq would use it
    const char* shown;  // the address for showing
};

const SecretForm kSecretForms[] = {
    // A '?' in a URI password belongs to it: the user part ends at the first '@'.
    {"postgresql://bench:Zebra?123@db.example/factory", "Zebra?123", "postgresql://bench:***@db.example/factory"},
    {"postgres://:only@db.example", "only", "postgres://:***@db.example"},
    {"postgresql://bench:p%40ss%2Fw@db.example/f?sslmode=require", "p@ss/w",
     "postgresql://bench:***@db.example/f?sslmode=require"},
    {"postgresql://bench@db.example/factory?pass%77ord=Zebra123", "Zebra123",
     "postgresql://bench@db.example/factory?pass%77ord=***"},
    {"postgresql://db.example/f?sslmode=require&PassWord=Abc123&user=bench", "Abc123",
     "postgresql://db.example/f?sslmode=require&PassWord=***&user=bench"},
    {"postgresql://db.example/f?sslpassword=K%65yPass", "KeyPass", "postgresql://db.example/f?sslpassword=***"},
    {"POSTGRESQL://bench:Upper1@db.example/f", "Upper1", "POSTGRESQL://bench:***@db.example/f"},
    // Keyword strings: escaped and quoted values, spaces around '=', keys in any case.
    {"host=db.example password=Zeb\\ ra123", "Zeb ra123", "host=db.example password=***"},
    {"host=db.example password='Zeb ra\\'123' user=bench", "Zeb ra'123", "host=db.example password=*** user=bench"},
    {"password = spaced  host=db.example", "spaced", "password = ***  host=db.example"},
    {"sslpassword=KeyPass2 host=db.example", "KeyPass2", "sslpassword=*** host=db.example"},
    {"PASSWORD=Shout1 host=db.example", "Shout1", "PASSWORD=*** host=db.example"},
    {"host=db.example pass%77ord=Enc0ded", "Enc0ded", "host=db.example pass%77ord=***"},
    // A connection text inside dbname is hidden whole.
    {"dbname='postgresql://u:Inner9@db.example/d' user=bench", "Inner9", "dbname=*** user=bench"},
};

TEST(ServerAddress, EverySecretFormIsFoundAndHidden)
{
    for (const SecretForm& f : kSecretForms) {
        SCOPED_TRACE(f.address);
        EXPECT_TRUE(CarriesSecret(f.address));
        const std::string shown = RedactedAddress(f.address);
        EXPECT_EQ(shown, f.shown);
        const auto secrets = SecretsOf(f.address);
        ASSERT_FALSE(secrets.empty());
        EXPECT_EQ(secrets.front(), f.secret);
        // A message quoting the secret or the whole address, as libpq or the tool may.
        const std::string message = std::string("could not connect with \"") + f.address + "\": secret " + f.secret;
        const std::string clean = WithoutSecrets(message, f.address);
        EXPECT_EQ(clean.find(f.secret), std::string::npos) << clean;
        EXPECT_NE(clean.find("could not connect"), std::string::npos) << clean;
    }
}

TEST(ServerAddress, AddressesWithoutSecretsStayAsWritten)
{
    for (const char* address : {
             "postgresql://bench@db.example/factory?sslmode=require",
             "postgresql:///factory?host=/run/postgresql&user=bench",
             "postgresql://db.example/f?application_name=pass",
             "host=/tmp user=postgres dbname=x passfile=/home/b/.pgpass",
             "host=db.example options='-c search_path=records'",
             "",
         }) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(CarriesSecret(address));
        EXPECT_EQ(RedactedAddress(address), address);
        EXPECT_EQ(WithoutSecrets("message", address), "message");
    }
}

TEST(ServerAddress, AnUnreadableTextIsHiddenWhole)
{
    for (const char* address :
         {"host=db.example password='Zeb ra", "host=db.example password", "postgresql://db.example/f?password",
          "postgresql://bench:Zeb/ra@db.example/f", "postgresql://bench:Zeb@ra@db.example/f",
          // A '/' then a '?' in the password: libpq reads "Zeb" as the port.
          "postgresql://bench:Zeb/ra?application_name=x@db.example/f"}) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(CarriesSecret(address));
        EXPECT_EQ(RedactedAddress(address), "(unreadable server address)");
    }
}

TEST(ServerAddress, TextForTheServerIsValidUtf8AndSaysWhichBytesWereNot)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\x9Cn\xC3\xAF\xE6\x97\xA5", "\xC3\x9Cn\xC3\xAF\xE6\x97\xA5"},
        {"bench\xFF", "bench\\xFF"},
        {"\xC3", "\\xC3"},                            // cut short
        {"\xC0\xAF", "\\xC0\\xAF"},                   // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
        {"a\x96z", "a\\x96z"},                        // Windows-1252 en dash
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {std::string("UNIT\0-7", 7), "UNIT\\x00-7"}, // a parameter ends at a NUL
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerText(c.in), c.out) << c.in;
}

// The command line, as a user runs it: each secret form is refused on it, and
// neither the refusal nor anything else shows the secret.
TEST(ServerAddress, TheCommandLineRefusesEverySecretFormAndChecksTheAddressAtStart)
{
    QTemporaryDir state;
    const auto run = [&](const QStringList& args, const QString& envServer = {}) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), state.path());
        env.insert(QStringLiteral("TESSARO_LOCK_DIR"), state.path());
        env.remove(QStringLiteral("TESSARO_HISTORY_SERVER"));
        if (!envServer.isEmpty())
            env.insert(QStringLiteral("TESSARO_HISTORY_SERVER"), envServer);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TESSARO_TEST_CLI), QStringList{QStringLiteral("--demo")} + args);
        EXPECT_TRUE(p.waitForFinished(30000));
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
    };
    for (const SecretForm& f : kSecretForms) {
        for (const char* command : {"update", "watch", "history push"}) {
            const QStringList args = QString::fromLatin1(command).split(' ') +
                                     QStringList{QStringLiteral("--history-server"), QString::fromUtf8(f.address)};
            const auto [code, text] = run(args);
            EXPECT_EQ(code, 2) << f.address << " " << command;
            EXPECT_TRUE(text.contains(QLatin1String("must not carry a password"))) << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromUtf8(f.secret))) << text.toStdString();
        }
    }
    // A typing fault without any password is told as what it is.
    for (const char* unreadable :
         {"host=db.example port", "host=db.example options='-c x=1", "postgresql://db.example/f?user=bench@corp"}) {
        const auto [code, text] = run(
            {QStringLiteral("update"), QStringLiteral("--history-server"), QString::fromUtf8(unreadable)});
        EXPECT_EQ(code, 2) << unreadable;
        EXPECT_TRUE(text.contains(QLatin1String("can be read"))) << unreadable << ": " << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String("password"))) << unreadable << ": " << text.toStdString();
    }
    // Address faults libpq finds only when it connects are told before any update,
    // from the option and from the environment alike.
    for (const char* bad :
         {"postgresql://db.example/f?sslmode=bogus", "host=db.example sslmode=Require",
          "host=db.example connect_timeout=soon", "host=db.example nosuchkey=1", "host=db.example password='Zeb ra",
          "postgresql://bench:Zeb/ra@db.example/f", "postgresql://bench:Zeb/ra?application_name=x@db.example/f"}) {
        auto [code, text] = run({QStringLiteral("update"), QStringLiteral("--history-server"), QString::fromUtf8(bad)});
        EXPECT_EQ(code, 2) << bad << ": " << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String("Zeb"))) << text.toStdString();
        std::tie(code, text) = run({QStringLiteral("update"), QStringLiteral("--all")}, QString::fromUtf8(bad));
        EXPECT_EQ(code, 2) << bad << ": " << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("TESSARO_HISTORY_SERVER"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String("Zeb"))) << text.toStdString();
    }
}

TEST(ServerAddress, SettingsOfTheSendAreCheckedAtStart)
{
    QTemporaryDir state;
    const struct {
        const char* name;
        const char* value;
    } bad[] = {{"TESSARO_HISTORY_SEND_WAIT", "2s"},
               {"TESSARO_HISTORY_SEND_WAIT", "-1"},
               {"TESSARO_HISTORY_SEND_WAIT", "7200"},
               {"TESSARO_HISTORY_STALE_AFTER", "0"},
               {"TESSARO_HISTORY_STALE_AFTER", "1h"},
               // Past what a count of milliseconds holds: no age, but an overflow.
               {"TESSARO_HISTORY_STALE_AFTER", "99999999999999999999"},
               {"TESSARO_HISTORY_STALE_AFTER", "9223372036854775"}};
    for (const auto& c : bad) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
        env.insert(QString::fromLatin1(c.name), QString::fromLatin1(c.value));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TESSARO_TEST_CLI),
                {QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--all")});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 2) << c.name << "=" << c.value;
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(QLatin1String(c.name)));
    }
}

// libpq and what it brings are bound only where a server is configured: the
// loader's own account of the files it maps.
TEST(ServerAddress, APlainUpdateDoesNotLoadLibpq)
{
    QTemporaryDir state;
    const auto loaded = [&](const QString& server) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), state.path());
        env.insert(QStringLiteral("TESSARO_LOCK_DIR"), state.path());
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
        env.remove(QStringLiteral("TESSARO_HISTORY_SERVER"));
        env.insert(QStringLiteral("TESSARO_HISTORY_SEND_WAIT"), QStringLiteral("0.2"));
        if (!server.isEmpty())
            env.insert(QStringLiteral("TESSARO_HISTORY_SERVER"), server);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TESSARO_TEST_CLI), {QStringLiteral("--demo"), QStringLiteral("update"),
                                                   QStringLiteral("--serial"), QStringLiteral("TESSARO-DEMO-0002")});
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0);
        const QString trace = QString::fromUtf8(p.readAllStandardError());
        return std::make_pair(trace.contains(QLatin1String("libpq.so")), trace.contains(QLatin1String("libssl.so")));
    };
    EXPECT_EQ(loaded({}), std::make_pair(false, false));
    // A server that is not there: the module is loaded all the same, to send.
    EXPECT_EQ(loaded(QStringLiteral("host=%1/none dbname=x").arg(state.path())), std::make_pair(true, true));
}

// A program outside the build tree (installed, or copied) loads the module only
// from beside itself: a build folder's path, which another user may be able to
// write, is no place an installed program takes code from.
TEST(ServerAddress, AProgramOutsideTheBuildTreeLoadsOnlyItsOwnModule)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("bin")));
    const QString copy = root.path() + QStringLiteral("/bin/tessaro-update-cli");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TESSARO_TEST_CLI), copy));
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), root.path() + QStringLiteral("/history.sqlite"));
    env.insert(QStringLiteral("TESSARO_HISTORY_SERVER"), QStringLiteral("host=%1/none dbname=x").arg(root.path()));
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    p.setProcessEnvironment(env);
    p.start(copy, {QStringLiteral("history"), QStringLiteral("push")});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_FALSE(err.contains(QLatin1String("libpq.so"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("the server module is not installed"))) << err.toStdString();
    EXPECT_TRUE(err.contains(root.path() + QStringLiteral("/lib"))) << err.toStdString();
}

} // namespace
} // namespace tessaro::records

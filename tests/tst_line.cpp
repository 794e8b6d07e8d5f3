// The line database against a real PostgreSQL server in a throw-away cluster: the settings, the
// schema, the journal sent once and in order across a hard server stop, units and conflicts, and
// Device ID blocks shared by two stations and used up while the server is away; veltora-cli on the
// line against simulated units.
#include <QProcess>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <unistd.h>

#include "device_id_allocator.h"
#include "line_database.h"
#include "line_sender.h"
#include "prod_fixture.h"

namespace {

const QDateTime kStart(QDate(2024, 5, 6), QTime(8, 0), Qt::UTC);

// Station folders and the cluster on a RAM disk where there is one: the allocator syncs its state
// to disk for every ID, and thousands of them are taken here.
QString scratch()
{
    return QFileInfo("/dev/shm").isWritable() ? "/dev/shm/veltora-line-XXXXXX" : QString();
}

// A production run's journal line, as the runs write it.
QByteArray entry(int i, quint64 id, const char* key = "a2V5", const char* result = "success",
                 bool written = true)
{
    return QStringLiteral("{\"device_id\":\"%1\",\"device_id_written\":%2,\"end\":\"%3\","
                          "\"ethernet_mac\":\"02:AB:00:00:00:%4\",\"files\":[],\"key\":\"%5\","
                          "\"kind\":\"production\",\"result\":\"%6\",\"run\":\"r%7\","
                          "\"start\":\"%8\",\"wifi_mac\":\"02:AB:00:00:01:%4\"}\n")
        .arg(id)
        .arg(written ? "true" : "false")
        .arg(kStart.addSecs(i + 1).toString(Qt::ISODateWithMs))
        .arg(id % 100, 2, 10, QChar('0'))
        .arg(key, result)
        .arg(i, 5, 10, QChar('0'))
        .arg(kStart.addSecs(i).toString(Qt::ISODateWithMs))
        .toUtf8();
}

void append(const QString& stationDir, const QByteArray& lines)
{
    QDir().mkpath(stationDir + "/Logs");
    QFile file(stationDir + "/Logs/runs.jsonl");
    QVERIFY(file.open(QIODevice::Append));
    file.write(lines);
}

} // namespace

class tst_line : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void settings_data();
    void settings();
    void schema_data();
    void schema();
    void sendsOnceInOrder();
    void unitsAndConflicts();
    void twoStationsShareTheLine();
    void blockUsedUpWhileAway();
    void productionOnTheLine();
    void operatorIdOnTheLine_data();
    void operatorIdOnTheLine();
    void stationBlockUsedUpWhileAway();

private:
    // veltora-cli with the arguments, on the station folder given; its standard output.
    int cli(const QStringList& args, QString* out = nullptr);
    QString url() const
    {
        return "postgresql:///" + m_line.connection.database + "?user=veltora&host=" + m_dir.path();
    }
    // An example station named `name` on the line of url().
    bool station(prodtest::Bench& bench, const QString& name, const QString& extra = {});

    // Runs a server program; as the postgres account when root, since initdb refuses root.
    bool pg(const QString& program, const QStringList& args);
    bool server(bool start);
    // A new database on the cluster, and the settings of a station that uses it.
    LineSettings freshLine(const QString& station);
    // The rows of a query on the current database, columns joined by |.
    QStringList rows(const QString& statement);

    QTemporaryDir m_dir{scratch()};
    QString m_bin;
    int m_databases = 0;
    LineSettings m_line;
};

bool tst_line::pg(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (::geteuid() == 0)
        p.start("runuser", QStringList{"-u", "postgres", "--", m_bin + program} + args);
    else
        p.start(m_bin + program, args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool tst_line::server(bool start)
{
    const QString data = m_dir.filePath("data");
    return start ? pg("pg_ctl", {"-D", data, "-l", m_dir.filePath("server.log"), "-w", "-o",
                                 "-k " + m_dir.path() + " -c listen_addresses=''", "start"})
                 : pg("pg_ctl", {"-D", data, "-m", "immediate", "-w", "stop"});
}

void tst_line::initTestCase()
{
    QStringList versions = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    if (versions.isEmpty() ||
        !QFile::exists("/usr/lib/postgresql/" + versions.last() + "/bin/initdb"))
        return;
    m_bin = "/usr/lib/postgresql/" + versions.last() + "/bin/";
    QVERIFY(QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7777)));
    QVERIFY(pg("initdb", {"-D", m_dir.filePath("data"), "-U", "veltora", "-A", "trust", "--no-sync",
                          "--no-locale", "-E", "UTF8"}));
    QVERIFY(server(true));
}

void tst_line::cleanupTestCase()
{
    if (!m_bin.isEmpty())
        server(false);
}

LineSettings tst_line::freshLine(const QString& station)
{
    const QString name = QStringLiteral("line%1").arg(++m_databases);
    LineSettings s;
    s.station = station;
    s.blockSize = 50;
    parseDatabaseUrl("postgresql:///postgres?user=veltora&host=" + m_dir.path(), s.connection,
                     nullptr);
    {
        LineDatabase admin(s.connection, station);
        QSqlDatabase db = admin.connection();
        if (!db.open() || !QSqlQuery(db).exec("CREATE DATABASE " + name))
            qWarning() << "no database" << name << db.lastError().text();
        db = QSqlDatabase();
    }
    s.connection.database = name;
    m_line = s;
    return s;
}

QStringList tst_line::rows(const QString& statement)
{
    LineDatabase db(m_line.connection, "check");
    QStringList result;
    QSqlQuery q(db.connection());
    q.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!db.connection().open() || !q.exec(statement))
        return {q.lastError().text()};
    while (q.next()) {
        QStringList columns;
        for (int i = 0; i < q.record().count(); ++i)
            columns << q.value(i).toString();
        result << columns.join('|');
    }
    return result;
}

void tst_line::settings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("connection"); // host|port|database|user|password|options
    QTest::addColumn<QString>("station");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<QString>("error"); // its start; empty: none
    const QString host = QSysInfo::machineHostName();
    QTest::newRow("file, TCP")
        << QByteArray("[other]\ndatabase=postgresql://elsewhere/x\n[line]\n; the line's server\n"
                      "database = postgresql://st:p%40ss@db.line:6543/veltora?sslmode=require\n"
                      "station=line2-a\nblock_size=100\n")
        << ""
        << ""
        << "db.line|6543|veltora|st|p@ss|sslmode='require';connect_timeout=3"
        << "line2-a" << 100 << "";
    QTest::newRow("environment over file, Unix socket")
        << QByteArray("[line]\ndatabase=postgresql://elsewhere/x\n")
        << "postgresql:///line?host=/run/pg&user=st&connect_timeout=1"
        << ""
        << "/run/pg|-1|line|st||connect_timeout='1'" << host << 50 << "";
    QTest::newRow("option over both")
        << QByteArray("[line]\ndatabase=postgresql://a/b\n") << "postgresql://c/d"
        << "postgres://e:5433/f"
        << "e|5433|f|||connect_timeout=3" << host << 50 << "";
    QTest::newRow("no database") << QByteArray("[line]\nstation=s\n") << ""
                                 << ""
                                 << "|-1||||"
                                 << "s" << 50 << "";
    QTest::newRow("block size 0") << QByteArray("[line]\nblock_size=0\n") << ""
                                  << ""
                                  << "|-1||||" << host << 50
                                  << "station.ini block_size must be a whole number above 0";
    QTest::newRow("not PostgreSQL") << QByteArray("[line]\ndatabase=mysql://h/d\n") << ""
                                    << ""
                                    << "|-1||||" << host << 50 << "station.ini database: ";
    // A bad setting is named where it can be mended.
    QTest::newRow("not PostgreSQL in the environment")
        << QByteArray("[line]\ndatabase=postgresql://a/b\n") << "mysql://h/d"
        << ""
        << "|-1||||" << host << 50 << "VELTORA_DATABASE: ";
}

void tst_line::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, env);
    QFETCH(QString, option);
    QFETCH(QString, connection);
    QTemporaryDir station;
    QFile file(station.filePath("station.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ini) == ini.size());
    file.close();
    if (env.isEmpty())
        qunsetenv("VELTORA_DATABASE");
    else
        qputenv("VELTORA_DATABASE", env.toUtf8());
    const LineSettings s = readLineSettings(station.path(), option);
    qunsetenv("VELTORA_DATABASE");
    const ConnectionParams& c = s.connection;
    QCOMPARE(
        QStringList({c.host, QString::number(c.port), c.database, c.user, c.password, c.options})
            .join('|'),
        connection);
    QTEST(s.station, "station");
    QTEST(s.blockSize, "blockSize");
    QFETCH(QString, error);
    QVERIFY2(error.isEmpty() ? s.error.isEmpty() : s.error.startsWith(error), qPrintable(s.error));
}

void tst_line::schema_data()
{
    QTest::addColumn<bool>("fromVersion1");
    QTest::newRow("created twice") << false;
    QTest::newRow("upgraded from version 1") << true;
}

void tst_line::schema()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    QFETCH(bool, fromVersion1);
    const LineSettings s = freshLine("st1");
    {
        LineDatabase db(s.connection, s.station);
        QVERIFY(db.initSchema(fromVersion1 ? 1 : 2));
        QCOMPARE(db.schemaVersion(), fromVersion1 ? 1 : 2);
        QVERIFY(QSqlQuery(db.connection())
                    .exec("INSERT INTO runs (station, run, entry) VALUES ('st1', 'r1', '{}')"));
    }
    LineDatabase db(s.connection, s.station);
    QVERIFY(db.open());
    QVERIFY(db.initSchema());
    QCOMPARE(rows("SELECT version FROM schema_version"), QStringList{"2"});
    QCOMPARE(rows("SELECT station, run FROM runs"), QStringList{"st1|r1"});
    IdBlock block;
    QVERIFY(!db.reserveBlock(10, block));
    QVERIFY(db.setFirstId(18446744073709551610u));
    QVERIFY(db.reserveBlock(4, block));
    QCOMPARE(blockText(block), QString("18446744073709551610-18446744073709551613"));
    QVERIFY(db.reserveBlock(4, block));
    QCOMPARE(blockText(block), QString("18446744073709551614-18446744073709551615"));
    QVERIFY(!db.reserveBlock(4, block));
}

void tst_line::sendsOnceInOrder()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    const LineSettings s = freshLine("st1");
    QTemporaryDir station(scratch());
    QByteArray journal;
    for (int i = 0; i < 10000; ++i)
        journal += entry(i, 1000 + i);
    append(station.path(), journal);
    LineSenderThread sender(station.path(), s, 50);
    sender.start();
    QTRY_VERIFY_WITH_TIMEOUT(rows("SELECT count(*) FROM runs").value(0).toInt() > 0, 30000);
    QVERIFY(server(false));
    // The station goes on while the server is away.
    journal.clear();
    for (int i = 10000; i < 10500; ++i)
        journal += entry(i, 1000 + i);
    append(station.path(), journal);
    QVERIFY(server(true));
    QTRY_COMPARE_WITH_TIMEOUT(rows("SELECT count(*), count(DISTINCT run) FROM runs"),
                              QStringList{"10500|10500"}, 90000);
    QStringList expected;
    for (int i = 0; i < 10500; ++i)
        expected << QStringLiteral("r%1").arg(i, 5, 10, QChar('0'));
    QCOMPARE(rows("SELECT run FROM runs ORDER BY seq"), expected);
    QCOMPARE(rows("SELECT count(*) FROM units"), QStringList{"10500"});
    // Caught up, the next outage waits from the first pause again; the status names the end.
    QTRY_VERIFY_WITH_TIMEOUT(
        prodtest::readAll(station.path() + "/Logs/line_sender.json").contains("\"pause_ms\":0,"),
        10000);
    QString out;
    QCOMPARE(cli({"db", "status", "--database", url()}, &out), 0);
    QVERIFY2(out.contains("\nStation st1: 10500 runs, the last ended 2024-05-06 10:55:00 UTC\n"),
             qPrintable(out));
    // The line's report reads them back as journal entries, by station and period.
    LineDatabase reader(s.connection, "reader");
    QStringList read;
    // A period holds the starts from its beginning on and before its end.
    QVERIFY(reader.readRuns(
        "st1", kStart.addSecs(10497), kStart.addSecs(10499), [&](const QByteArray& line) {
            read << QJsonDocument::fromJson(line).object().value("run").toString();
        }));
    QVERIFY(
        reader.readRuns("st2", QDateTime(), QDateTime(), [&](const QByteArray&) { read << "?"; }));
    QCOMPARE(read, QStringList({"r10497", "r10498"}));
}

void tst_line::unitsAndConflicts()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    const LineSettings s = freshLine("st1");
    LineDatabase db(s.connection, s.station);
    const QByteArray first = entry(1, 7);
    QVERIFY(db.sendEntries({first, entry(2, 7, "b3RoZXI="), first,
                            entry(3, 7).replace("02:AB", "02:ab"), entry(4, 8, "a2V5", "failed"),
                            entry(5, 9, "a2V5", "success", false), "{\"kind\":\"production\"}",
                            "not json", entry(6, 10, "\\ud800")}));
    // The resent run and its unit count once, an entry the server refuses (a lone surrogate) is
    // skipped; a unit seen again (MACs in lower case) keeps its row, now seen later; another key
    // under its ID is a conflict that leaves the first alone.
    QCOMPARE(rows("SELECT count(*) FROM runs"), QStringList{"5"});
    QCOMPARE(rows("SELECT device_id, key, wifi_mac, run, first_seen = '2024-05-06T08:00:02Z',"
                  " last_seen = '2024-05-06T08:00:04Z' FROM units"),
             QStringList{"7|a2V5|02:AB:00:00:01:07|r00001|true|true"});
    QCOMPARE(rows("SELECT device_id, key, run FROM unit_conflicts"),
             QStringList{"7|b3RoZXI=|r00002"});
}

void tst_line::twoStationsShareTheLine()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    const LineSettings s = freshLine("admin");
    QVERIFY(LineDatabase(s.connection, s.station).setFirstId(1000000));
    const QString url =
        "postgresql:///" + s.connection.database + "?user=veltora&host=" + m_dir.path();
    QTemporaryDir a(scratch()), b(scratch());
    QProcess takers[2];
    for (QProcess& taker : takers)
        taker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    takers[0].start(ID_TAKER, {a.path(), "5000", "4", "1", url, "a", "50"});
    takers[1].start(ID_TAKER, {b.path(), "5000", "4", "1", url, "b", "50"});
    QHash<quint64, QString> given;
    for (int i = 0; i < 2; ++i) {
        QVERIFY(takers[i].waitForFinished(120000));
        QCOMPARE(takers[i].exitCode(), 0);
        for (const QByteArray& line : takers[i].readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) {
                QVERIFY2(!given.contains(line.toULongLong()), line);
                given[line.toULongLong()] = QString("ab"[i]);
            }
    }
    QCOMPARE(given.size(), 10000);
    // Every ID from a block of its own station's; the blocks follow one another from the line's
    // start, and what is not handed out is what the stations still hold.
    quint64 next = 1000000, unused = 0;
    for (const QString& row : rows("SELECT first_id, last_id, station FROM id_blocks ORDER BY 1")) {
        const QStringList f = row.split('|');
        QCOMPARE(f[0].toULongLong(), next);
        for (; next <= f[1].toULongLong(); ++next) {
            QCOMPARE(given.value(next, f[2]), f[2]);
            unused += !given.contains(next);
        }
    }
    QCOMPARE(unused,
             DeviceIdAllocator(a.path()).remaining() + DeviceIdAllocator(b.path()).remaining());
}

void tst_line::blockUsedUpWhileAway()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    LineSettings s = freshLine("st1");
    s.blockSize = 4;
    QVERIFY(LineDatabase(s.connection, s.station).setFirstId(500));
    QTemporaryDir station;
    LineIdBlocks blocks(s);
    DeviceIdAllocator ids(station.path());
    ids.setBlockSource(&blocks, 4);
    QVERIFY(ids.available());
    quint64 id = 0;
    for (quint64 expected = 500; expected < 504; ++expected) {
        QVERIFY(ids.allocate(id) == DeviceIdAllocator::Result::Ok && id == expected);
        // A quarter of a block left needs no new one yet; then the server goes away.
        if (expected == 502) {
            QVERIFY(ids.topUp());
            QCOMPARE(ids.remaining(), quint64(1));
            QVERIFY(server(false));
        }
    }
    QVERIFY(!ids.available());
    id = 0;
    QCOMPARE(ids.allocate(id), DeviceIdAllocator::Result::NoneLeft);
    QCOMPARE(id, quint64(0));
    QVERIFY(server(true));
    QTRY_VERIFY_WITH_TIMEOUT(ids.available(), 30000);
    QVERIFY(ids.allocate(id) == DeviceIdAllocator::Result::Ok && id == 504);
}

int tst_line::cli(const QStringList& args, QString* out)
{
    QProcess p;
    p.start(VELTORA_CLI, args);
    if (!p.waitForFinished(120000))
        return -1;
    const QString text = QString::fromUtf8(p.readAllStandardOutput());
    if (out)
        *out = text;
    return p.exitCode();
}

bool tst_line::station(prodtest::Bench& bench, const QString& name, const QString& extra)
{
    setStationDir(QString());
    return prodtest::copyTree(PROD_EXAMPLE_STATION, bench.station()) &&
           prodtest::writeFile(bench.station() + "/station.ini",
                               ("[line]\nstation=" + name + "\n" + extra).toUtf8());
}

// A production run with --database: its row and its unit arrive; stopped hard in the middle of a
// second run, the server misses nothing: the run passes, its row arrives once with db sync, and the
// line's report says what the station's journal says.
void tst_line::productionOnTheLine()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    freshLine("admin");
    QString out;
    // Again: a first ID given replaces the line's, else nothing changes.
    QCOMPARE(cli({"db", "init", "--database", url(), "--first-id", "800"}, &out), 0);
    QCOMPARE(cli({"db", "init", "--database", url(), "--first-id", "900"}, &out), 0);
    QCOMPARE(out, QString("Schema version: 2\nFirst Device ID: 900\n"));
    QCOMPARE(cli({"db", "init", "--database", url()}, &out), 0);
    QCOMPARE(out, QString("Schema version: 2\nFirst Device ID: 900\n"));
    prodtest::Bench bench;
    QVERIFY(station(bench, "st-a", "database=" + url() + "\n"));
    const QStringList run{"production", "--station-dir", bench.station()};
    devsim::Device* unit = bench.start(bench.config(0));
    QVERIFY(unit);
    QCOMPARE(cli(run + QStringList{"--device-id", "1000"}, &out), 0);
    QVERIFY2(!out.contains("waits for a later send"), qPrintable(out));
    const QByteArray key = QByteArray(reinterpret_cast<const char*>(unit->publicKey().data()),
                                      int(unit->publicKey().size()))
                               .toBase64();
    QCOMPARE(rows("SELECT station, kind, result, device_id FROM runs"),
             QStringList{"st-a|production|success|1000"});
    QCOMPARE(rows("SELECT device_id, key, wifi_mac, ethernet_mac, station FROM units"),
             QStringList{"1000|" + key + "|00:1A:2B:3C:4D:5E|00:1A:2B:3C:4D:5F|st-a"});

    // The server goes away in the middle of the next unit's download.
    unit->stop();
    devsim::Config second = bench.config(1);
    second.wifiMac[5] = 0x60;
    devsim::Device* unit2 = bench.start(second);
    QVERIFY(unit2);
    unit2->setFault(0x03, devsim::Fault{devsim::ErrorMode::Delay, 100, -1});
    QProcess p;
    p.start(VELTORA_CLI, run + QStringList{"--device-id", "1001"});
    QVERIFY(unit2->waitForRequests(0x03, 1, 60000));
    QVERIFY(server(false));
    QVERIFY(p.waitForFinished(120000));
    out = QString::fromUtf8(p.readAllStandardOutput());
    QCOMPARE(p.exitCode(), 0);
    QVERIFY2(out.contains("[.] The line database could not be reached: this run's journal entry "
                          "waits for a later send\nPASS production, Device ID 1001"),
             qPrintable(out));
    cli({"doctor", "--station-dir", bench.station()}, &out);
    QVERIFY2(out.contains("[W] Line database " + m_line.connection.database + " on " +
                          m_dir.path() + ": cannot be used ("),
             qPrintable(out));
    QVERIFY2(out.contains("); runs go on and their journal entries wait for a later send"),
             qPrintable(out));
    QVERIFY(server(true));
    // The doctor names the line and what waits, or that the server cannot be used.
    cli({"doctor", "--station-dir", bench.station()}, &out);
    QVERIFY2(out.contains("[OK] Line database " + m_line.connection.database + " on " +
                          m_dir.path() + ": ok, station st-a, 1 entry of its journal not sent yet"),
             qPrintable(out));
    QCOMPARE(cli({"db", "status", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.endsWith("This station: st-a, 1 entry of its journal not sent yet\n"),
             qPrintable(out));
    QCOMPARE(cli({"db", "sync", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.startsWith("Sent 1 journal entry to the line database"), qPrintable(out));
    QCOMPARE(cli({"db", "sync", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.startsWith("Sent 0 journal entries"), qPrintable(out));
    QCOMPARE(cli({"db", "status", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.endsWith("This station: st-a, 0 entries of its journal not sent yet\n"),
             qPrintable(out));
    QCOMPARE(rows("SELECT device_id, count(*) FROM runs GROUP BY 1 ORDER BY 1"),
             QStringList({"1000|1", "1001|1"}));
    QCOMPARE(rows("SELECT device_id, wifi_mac FROM units ORDER BY 1"),
             QStringList({"1000|00:1A:2B:3C:4D:5E", "1001|00:1A:2B:3C:4D:60"}));
    QString local, line;
    QCOMPARE(cli({"report", "--station-dir", bench.station(), "--json"}, &local), 0);
    QCOMPARE(cli({"report", "--database", url(), "--json"}, &line), 0);
    QJsonObject localReport = QJsonDocument::fromJson(local.toUtf8()).object();
    QJsonObject lineReport = QJsonDocument::fromJson(line.toUtf8()).object();
    QCOMPARE(lineReport.take("journal").toString(),
             "line database " + m_line.connection.database + " on " + m_dir.path());
    localReport.remove("journal");
    QCOMPARE(lineReport, localReport);
    // The journal names the station as station.ini does.
    QVERIFY2(local.contains("\"st-a\""), qPrintable(local));
    // A journal begun anew, shorter than what was sent of the old one, is sent from its start;
    // blank lines are no entries.
    QVERIFY(QFile::remove(bench.station() + "/Logs/runs.jsonl"));
    append(bench.station(), "\n" + entry(2, 1002) + "\n");
    QCOMPARE(cli({"db", "status", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.endsWith("This station: st-a, 1 entry of its journal not sent yet\n"),
             qPrintable(out));
    QCOMPARE(cli({"db", "sync", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.startsWith("Sent 1 journal entry"), qPrintable(out));
    QCOMPARE(rows("SELECT device_id FROM runs ORDER BY 1"), QStringList({"1000", "1001", "1002"}));
    // A backlog of more than one batch is counted whole.
    QByteArray backlog;
    for (int i = 3; i < 504; ++i)
        backlog += entry(i, 1000 + i);
    append(bench.station(), backlog);
    QCOMPARE(cli({"db", "sync", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.startsWith("Sent 501 journal entries"), qPrintable(out));
}

void tst_line::operatorIdOnTheLine_data()
{
    QTest::addColumn<bool>("away");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("produced on another station") << false << 1;
    QTest::newRow("the line away") << true << 0;
}

// The operator's ID that another station of the line produced is refused, naming where; with the
// line away the station's own journal decides, and says so.
void tst_line::operatorIdOnTheLine()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    QFETCH(bool, away);
    freshLine("admin");
    QVERIFY(LineDatabase(m_line.connection, "st-a")
                .sendEntries({entry(1, 1000).replace("\"run\"", "\"station\":\"st-a\",\"run\"")}));
    prodtest::Bench bench;
    QVERIFY(station(bench, "st-b", "database=" + url() + "\n"));
    devsim::Device* unit = bench.start(bench.config(0));
    QVERIFY(unit);
    if (away)
        QVERIFY(server(false));
    QString out;
    const int exitCode =
        cli({"production", "--station-dir", bench.station(), "--device-id", "1000"}, &out);
    if (away)
        QVERIFY(server(true));
    QCOMPARE(exitCode, away ? 0 : 1);
    QCOMPARE(unit->deviceId(), away ? quint64(1000) : quint64(0));
    QCOMPARE(out.contains("[E] Device ID 1000 was already given to a device on the line: station "
                          "st-a, run r00001 (ended 2024-05-06T08:00:02.000Z)\n"),
             !away);
    QCOMPARE(out.contains("[.] The line database could not be asked about Device ID 1000: only "
                          "this station's journal was checked\n"),
             away);
}

// A station run on the line whose block is used up while the server is away refuses before it
// touches the unit.
void tst_line::stationBlockUsedUpWhileAway()
{
    if (m_bin.isEmpty())
        QSKIP("PostgreSQL is not installed");
    LineSettings s = freshLine("st-a");
    s.blockSize = 1;
    QVERIFY(LineDatabase(s.connection, s.station).setFirstId(500));
    prodtest::Bench bench;
    QVERIFY(station(bench, "st-a", "database=" + url() + "\nblock_size=1\n"));
    {
        LineIdBlocks blocks(s);
        DeviceIdAllocator ids(bench.station());
        ids.setBlockSource(&blocks, 1);
        quint64 id = 0;
        QVERIFY(ids.allocate(id) == DeviceIdAllocator::Result::Ok && id == 500);
    }
    QVERIFY(server(false));
    devsim::Device* unit = bench.start(bench.config(0));
    QVERIFY(unit);
    QString out;
    const int exitCode = cli({"station", "--station-dir", bench.station(), "--count", "1"}, &out);
    QVERIFY(server(true));
    QCOMPARE(exitCode, 1);
    QVERIFY2(out.contains("No Device ID left in the station's blocks, and the line database gives "
                          "no new block now"),
             qPrintable(out));
    QCOMPARE(unit->deviceId(), quint64(0));
    QCOMPARE(prodtest::countOf(unit->commandCodes(), 0x02), 0);
    QCOMPARE(rows("SELECT first_id, last_id FROM id_blocks"), QStringList{"500|500"});
    QCOMPARE(cli({"db", "status", "--station-dir", bench.station()}, &out), 0);
    QVERIFY2(out.contains("\nStation st-a: 1 block of Device IDs, 1 ID, up to 500\n"),
             qPrintable(out));
}

QTEST_GUILESS_MAIN(tst_line)
#include "tst_line.moc"

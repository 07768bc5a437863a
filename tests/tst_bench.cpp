// orvalis-bench as a user runs it, on tiny samples: on SQLite files, and on
// the test server beside the files when the suite runs against PostgreSQL
// (TestDatabase names the engine). What is checked is what the figures rest
// on: the same tables on every path and engine, working copies that are
// what they say (levels, index or none), kept while they are sound and made
// again when they are not.

#include "store/schema.h"
#include "store/serverconnection.h"
#include "store/serveraddress.h"
#include "store/sqlrows.h"
#include "store/tabsdatabase.h"
#include "support/testsupport.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString lastMonth = QStringLiteral("2025-09");
constexpr int FactRows = 2500;
constexpr int Levels = 14;      // the sample has 12: the copies get 2 more
constexpr int SampleLevels = 12;
// A numbered organisation beside the sample's own, with 8 accounts.
const QString Shape = QStringLiteral("levels=5,agencies=9,users=30,suppliers=4,extra-accounts=2");
const QString ShapeKey = QStringLiteral("l5-a9-u30-s4-x2");

// The working copies: no index, the agency first, the account first.
enum class Copy { NoIndex, AgencyFirst, AccountFirst };
const Copy copies[] = {Copy::NoIndex, Copy::AgencyFirst, Copy::AccountFirst};

struct Run
{
    int status = -1;
    QString out, err;
};

Run runBench(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(ORVALIS_BENCH_TOOL), arguments);
    Run run;
    if (!tool.waitForFinished(300000)) {
        tool.kill();
        tool.waitForFinished();
        run.err = QStringLiteral("orvalis-bench did not finish");
        return run;
    }
    run.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.out = QString::fromUtf8(tool.readAllStandardOutput());
    run.err = QString::fromUtf8(tool.readAllStandardError());
    return run;
}

// The lines of --data, each by its column names.
QList<QHash<QString, QString>> readData(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QHash<QString, QString>> out;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList names = lines.value(0).split(QLatin1Char('\t'));
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList values = lines.at(i).split(QLatin1Char('\t'));
        QHash<QString, QString> line;
        for (int c = 0; c < names.size(); ++c)
            line.insert(names.at(c), values.value(c, QStringLiteral("<missing>")));
        out << line;
    }
    return out;
}

// What a database of the benchmark holds, read through the program's layer.
struct Content
{
    int levels = -1;
    QStringList indexes;
};

Content contentOf(const QString &database)
{
    TABSDatabase db;
    db.SetDatabaseFileName(database);
    Content content;
    content.levels = queryRows(db.connection(), QStringLiteral("SELECT COUNT(*) FROM dim_niveau")).value(0).value(0).toInt();
    const QString sql = db.isServer()
        ? QStringLiteral("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename = 'data'")
        : QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'data' AND sql IS NOT NULL");
    for (const QVariantList &row : queryRows(db.connection(), sql))
        content.indexes << row.value(0).toString();
    return content;
}

} // namespace

class TestBench : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_prefix;

    static QString server() { return qEnvironmentVariable("ORVALIS_TEST_PG"); }

    QStringList arguments(const QStringList &extra = {}) const
    {
        QStringList args{QStringLiteral("--sizes"), QString::number(FactRows),
                         QStringLiteral("--runs"), QStringLiteral("1"),
                         QStringLiteral("--levels"), QString::number(Levels),
                         QStringLiteral("--last-month"), lastMonth,
                         QStringLiteral("--dir"), m_dir.path(),
                         QStringLiteral("--prefix"), m_prefix,
                         QStringLiteral("--sample"), QStringLiteral(ORVALIS_SAMPLE_TOOL),
                         QStringLiteral("--report"), QStringLiteral(ORVALIS_REPORT_TOOL)};
        if (TestDatabase::onServer())
            args.prepend(server());
        return args + extra;
    }

    QString fileBase() const
    {
        return QDir(m_dir.path()).filePath(QStringLiteral("sample-%1-seed1-%2.db").arg(FactRows).arg(lastMonth));
    }
    QString fileCopy(Copy copy) const
    {
        static const char *const names[] = {"noindex", "index", "index-account"};
        return QDir(m_dir.path())
            .filePath(QStringLiteral("bench-%1-seed1-%2-%3levels-%4.db")
                          .arg(FactRows)
                          .arg(lastMonth)
                          .arg(Levels)
                          .arg(QLatin1String(names[int(copy)])));
    }
    QString serverBaseName() const
    {
        return QStringLiteral("%1_%2_s1_%3").arg(m_prefix).arg(FactRows).arg(QString(lastMonth).remove(QLatin1Char('-')));
    }
    QString serverCopyName(Copy copy) const
    {
        static const char *const names[] = {"noindex", "index", "indexcompte"};
        return serverBaseName() + QStringLiteral("_%1n_%2").arg(Levels).arg(QLatin1String(names[int(copy)]));
    }
    QString serverDatabase(const QString &name) const { return ServerAddress::parse(server()).withDatabase(name); }

    // Statements on the test server's own database (creating and dropping
    // others).
    void administer(const QString &sql)
    {
        const QString name = QStringLiteral("bench-test-administration");
        {
            QSqlDatabase db = ServerConnection::open(name, ServerAddress::parse(server()), 0);
            QSqlQuery query(db);
            const bool ok = query.exec(sql);
            const QString error = query.lastError().text();
            query = QSqlQuery();
            db.close();
            if (!ok)
                QFAIL(qPrintable(sql + QStringLiteral(": ") + error));
        }
        QSqlDatabase::removeDatabase(name);
    }

    QStringList databasesOwnedBy(const QString &role)
    {
        const QString name = QStringLiteral("bench-test-owned");
        QStringList names;
        {
            QSqlDatabase db = ServerConnection::open(name, ServerAddress::parse(server()), 0);
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT d.datname FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba "
                                         "WHERE r.rolname = ?"));
            query.addBindValue(role);
            if (query.exec())
                while (query.next())
                    names << query.value(0).toString();
            query = QSqlQuery();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return names;
    }

    // The copies of every engine measured: levels added, the index or none;
    // the samples themselves left as orvalis-sample made them.
    void verifyCopies()
    {
        QStringList bases{fileBase()};
        QList<QPair<QString, Copy>> databases;
        for (Copy copy : copies)
            databases << qMakePair(fileCopy(copy), copy);
        if (TestDatabase::onServer()) {
            bases << serverDatabase(serverBaseName());
            for (Copy copy : copies)
                databases << qMakePair(serverDatabase(serverCopyName(copy)), copy);
        }
        for (const QString &base : std::as_const(bases)) {
            const Content content = contentOf(base);
            QCOMPARE(content.levels, SampleLevels);
            QCOMPARE(content.indexes.size(), 1);
        }
        for (const auto &[database, copy] : std::as_const(databases)) {
            const Content content = contentOf(database);
            QCOMPARE(content.levels, Levels);
            const bool server = ServerAddress::isServerName(database);
            if (copy == Copy::NoIndex)
                QVERIFY2(content.indexes.isEmpty(), qPrintable(database + QLatin1Char(' ') + content.indexes.join(';')));
            else if (copy == Copy::AgencyFirst)
                QCOMPARE(content.indexes, QStringList{server ? Schema::recommendedIndexName() : Schema::recommendedIndex()});
            else
                QCOMPARE(content.indexes,
                         QStringList{server ? Schema::accountFirstIndexName() : Schema::accountFirstIndex()});
        }
    }

    static QStringList lines(const QString &text, const QString &start)
    {
        QStringList out;
        for (const QString &line : text.split(QLatin1Char('\n')))
            if (line.startsWith(start))
                out << line;
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_prefix = QStringLiteral("orvalis_tb%1").arg(QCoreApplication::applicationPid());
    }

    void cleanupTestCase()
    {
        if (!TestDatabase::onServer())
            return;
        // The databases of the numbered organisation end with a digest of
        // its counts.
        const QList<QVariantList> others = queryRows(
            ServerConnection::open(QStringLiteral("bench-test-list"), ServerAddress::parse(server()), 0),
            QStringLiteral("SELECT datname FROM pg_database WHERE datname LIKE '%1\\_%%'").arg(m_prefix));
        QSqlDatabase::removeDatabase(QStringLiteral("bench-test-list"));
        for (const QVariantList &row : others)
            administer(QStringLiteral("DROP DATABASE IF EXISTS \"%1\"").arg(row.value(0).toString()));
    }

    // Every case on every engine: the per-figure and grouped paths agree,
    // the level rows are the levels asked for, and on a server the tables
    // are, text for text, those of the files.
    void measuresEveryCaseOnEveryEngine()
    {
        const QString data = QDir(m_dir.path()).filePath(QStringLiteral("bench.tsv"));
        const Run run = runBench(arguments({QStringLiteral("--data"), data, QStringLiteral("--shape"),
                                            QStringLiteral("sample"), QStringLiteral("--shape"), Shape}));
        QVERIFY2(run.status == 0, qPrintable(run.err));

        const QStringList engines = TestDatabase::onServer()
            ? QStringList{QStringLiteral("sqlite"), QStringLiteral("postgresql")}
            : QStringList{QStringLiteral("sqlite")};
        QList<QHash<QString, QString>> cases, trends;
        for (const auto &line : readData(data))
            (line.value(QStringLiteral("drill")) == QLatin1String("trend") ? trends : cases) << line;
        // Two organisations, three index orders, three drill levels.
        QCOMPARE(cases.size(), int(engines.size()) * 2 * 3 * 3);
        QCOMPARE(trends.size(), int(engines.size()) * 2 * 3);
        for (const auto &t : std::as_const(trends)) {
            const QString where = t.value(QStringLiteral("engine")) + QLatin1Char(' ') + t.value(QStringLiteral("shape"))
                + QLatin1Char(' ') + t.value(QStringLiteral("index_order"));
            QVERIFY2(t.value(QStringLiteral("same_texts")) == QStringLiteral("1"), qPrintable(where));
            QVERIFY2(t.value(QStringLiteral("grouped_s")).toDouble() > 0, qPrintable(where));
            QVERIFY2(t.value(QStringLiteral("one_by_one_s")).toDouble() > 0, qPrintable(where));
            QCOMPARE(t.value(QStringLiteral("month")), QStringLiteral("2024-09 to 2025-09"));
        }

        const QDate last = QDate::fromString(lastMonth, QStringLiteral("yyyy-MM"));
        QHash<QString, QString> rowsByDrill;
        QHash<QString, int> byOrganisation;
        for (const auto &c : std::as_const(cases)) {
            const QString shape = c.value(QStringLiteral("shape"));
            ++byOrganisation[shape + QLatin1Char(' ') + c.value(QStringLiteral("index_order"))];
            const QString where = c.value(QStringLiteral("engine")) + QLatin1Char(' ') + shape + QStringLiteral(" index ")
                + c.value(QStringLiteral("index_order")) + QStringLiteral(" drill ") + c.value(QStringLiteral("drill"));
            QVERIFY2(engines.contains(c.value(QStringLiteral("engine"))), qPrintable(where));
            QCOMPARE(c.value(QStringLiteral("rows")).toLongLong(), qint64(FactRows));
            QCOMPARE(c.value(QStringLiteral("per_figure_runs")), QStringLiteral("1"));
            QVERIFY2(c.value(QStringLiteral("same_texts")) == QStringLiteral("1"), qPrintable(where));
            const int drill = c.value(QStringLiteral("drill")).toInt();
            const int tableRows = c.value(QStringLiteral("table_rows")).toInt();
            if (drill == 0)
                QCOMPARE(tableRows, Levels); // the numbered organisation's 5 levels, and those added
            QVERIFY2(tableRows > 0, qPrintable(where));
            // One month for every case, within the sample's 24.
            const QDate month = QDate::fromString(c.value(QStringLiteral("month")), QStringLiteral("yyyy-MM"));
            QVERIFY2(month.isValid() && month <= last && month > last.addMonths(-24), qPrintable(where));
            QCOMPARE(c.value(QStringLiteral("month")), cases.first().value(QStringLiteral("month")));
            // The same rows with and without the index, on every engine.
            const QString drillKey = shape + c.value(QStringLiteral("drill"));
            if (!rowsByDrill.contains(drillKey))
                rowsByDrill.insert(drillKey, c.value(QStringLiteral("table_rows")));
            QCOMPARE(c.value(QStringLiteral("table_rows")), rowsByDrill.value(drillKey));
            QVERIFY(c.value(QStringLiteral("report_peak_kib")).toLongLong() > 0);
            QCOMPARE(c.value(QStringLiteral("same_as_sqlite")),
                     c.value(QStringLiteral("engine")) == QStringLiteral("postgresql") ? QStringLiteral("1") : QString());
        }

        QCOMPARE(byOrganisation.value(QStringLiteral("sample none")), int(engines.size()) * 3);
        QCOMPARE(byOrganisation.value(Shape + QStringLiteral(" account")), int(engines.size()) * 3);

        // Sizes are written with a narrow no-break space between thousands:
        // each case, each trend, and each comparison (two for each index
        // order) of each engine.
        const QString size = QStringLiteral("2") + QChar(0x202F) + QStringLiteral("500");
        const QString numbered = QStringLiteral("5 levels, 9 agencies, 30 users, 4 suppliers, 8 accounts");
        for (const QString &organisation : {QStringLiteral("sample"), numbered}) {
            const QStringList file = lines(run.out, QStringLiteral("| SQLite | %1 | %2 |").arg(organisation, size));
            QCOMPARE(file.size(), 9 + 3 + 6);
            QCOMPARE(lines(run.out, QStringLiteral("| PostgreSQL | %1 | %2 |").arg(organisation, size)).size(),
                     TestDatabase::onServer() ? 9 + 3 + 6 : 0);
            QCOMPARE(lines(run.out, QStringLiteral("| %1 | %2 | ").arg(organisation, size)).size(),
                     TestDatabase::onServer() ? 9 : 0);
            // The engine's own GROUP BY on the files: three statements at
            // drill level 0, two at levels 1 and 2.
            QCOMPARE(lines(run.out, QStringLiteral("| agency first | %1 | %2 |").arg(organisation, size)).size(), 3 + 2 + 2);
        }
        QCOMPARE(run.out.contains(QStringLiteral("The two engines side by side")), TestDatabase::onServer());
        QVERIFY(!run.out.contains(QStringLiteral("**no**")));
        // The results alone on standard output (a script keeps them as
        // Markdown); the samples' own reports go with the progress.
        for (const QString &line : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith(QLatin1Char('|')) || line.startsWith(QStringLiteral("orvalis-bench, "))
                         || line.startsWith(QStringLiteral("The two engines")) || line.startsWith(QStringLiteral("The trend")) || line.startsWith(QStringLiteral("The level rows against"))
                         || line.startsWith(QStringLiteral("The engine's own GROUP BY"))
                         || line.startsWith(QStringLiteral("Peak memory")),
                     qPrintable(line));
        QVERIFY2(run.err.contains(QStringLiteral("Base d'exemple créée : %1 (").arg(fileBase())), qPrintable(run.err));
        // The numbered organisation was made by orvalis-sample with its counts.
        const QString numberedBase = QString(fileBase()).replace(QStringLiteral(".db"), QLatin1Char('-') + ShapeKey + QStringLiteral(".db"));
        QVERIFY2(run.err.contains(QStringLiteral("Base d'exemple créée : %1 (5 niveaux, 9 agences").arg(numberedBase)),
                 qPrintable(run.err));
        verifyCopies();
    }

    // Made once and kept; a copy that is not what it says (an index gone, a
    // preparation cut short) is prepared again, alone; a sample made again
    // brings new copies.
    void keepsItsDatabasesUntilTheyChange()
    {
        Run run = runBench(arguments());
        QVERIFY2(run.status == 0, qPrintable(run.err));
        run = runBench(arguments());
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(lines(run.err, QStringLiteral("Création de ")), QStringList());
        QCOMPARE(lines(run.err, QStringLiteral("Préparation de ")), QStringList());

        // Someone dropped the index of a file copy; on the server, the
        // preparation of that copy never finished.
        {
            TABSDatabase db;
            db.SetDatabaseFileName(fileCopy(Copy::AccountFirst));
            QSqlQuery query(db.connection());
            QVERIFY(query.exec(QStringLiteral("DROP INDEX %1").arg(Schema::accountFirstIndexName())));
        }
        QStringList expected{QStringLiteral("Préparation de %1...").arg(fileCopy(Copy::AccountFirst))};
        if (TestDatabase::onServer()) {
            administer(QStringLiteral("COMMENT ON DATABASE \"%1\" IS NULL").arg(serverCopyName(Copy::AccountFirst)));
            expected << QStringLiteral("Préparation de %1...").arg(serverDatabase(serverCopyName(Copy::AccountFirst)));
        }
        run = runBench(arguments());
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(lines(run.err, QStringLiteral("Création de ")), QStringList());
        QCOMPARE(lines(run.err, QStringLiteral("Préparation de ")), expected);
        verifyCopies();

        // The samples made again: both copies of each follow.
        QVERIFY(QFile::remove(fileBase()));
        expected = QStringList{QStringLiteral("Création de %1 par orvalis-sample (%2 lignes de faits)...").arg(fileBase()).arg(FactRows)};
        QStringList prepared;
        for (Copy copy : copies)
            prepared << QStringLiteral("Préparation de %1...").arg(fileCopy(copy));
        if (TestDatabase::onServer()) {
            administer(QStringLiteral("DROP DATABASE \"%1\"").arg(serverBaseName()));
            expected << QStringLiteral("Création de %1 par orvalis-sample (%2 lignes de faits)...")
                            .arg(serverDatabase(serverBaseName()))
                            .arg(FactRows);
            for (Copy copy : copies)
                prepared << QStringLiteral("Préparation de %1...").arg(serverDatabase(serverCopyName(copy)));
        }
        run = runBench(arguments());
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(lines(run.err, QStringLiteral("Création de ")), expected);
        QCOMPARE(lines(run.err, QStringLiteral("Préparation de ")), prepared);
        verifyCopies();
    }

    // What cannot be used is refused before anything is made, and a
    // password is never repeated.
    // On a server, as a role of no special standing (it may create
    // databases and roles, nothing more): it maintains only its own tables,
    // without a warning, and times a reader under the deployment's
    // row-level security against the same statements without it.
    void asAnOrdinaryRoleWithPolicies()
    {
        if (!TestDatabase::onServer())
            QSKIP("a server's roles");
        const QString role = m_prefix + QStringLiteral("_role");
        const QString prefix = m_prefix + QStringLiteral("r");
        administer(QStringLiteral("CREATE ROLE %1 LOGIN CREATEDB CREATEROLE").arg(role));
        const auto cleanup = qScopeGuard([&] {
            // Whatever the run made as that role, however many copies.
            for (const QString &database : databasesOwnedBy(role))
                administer(QStringLiteral("DROP DATABASE IF EXISTS \"%1\"").arg(database));
            administer(QStringLiteral("DROP ROLE %1").arg(role));
        });
        QStringList args = arguments({QStringLiteral("--server-only"), QStringLiteral("--policies"),
                                      QStringLiteral(ORVALIS_ROLES_SCRIPT)});
        args[0] = ServerAddress::parse(server()).withUser(role);
        args[args.indexOf(m_prefix)] = prefix;
        const Run run = runBench(args);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QVERIFY2(!run.err.contains(QStringLiteral("WARNING"), Qt::CaseInsensitive), qPrintable(run.err));
        QVERIFY2(!run.err.contains(QStringLiteral("skipping")), qPrintable(run.err));

        const QString size = QStringLiteral("2") + QChar(0x202F) + QStringLiteral("500");
        const QStringList measured = lines(run.out, QStringLiteral("| %1 | ").arg(size));
        // His level, its agencies, his level since January against a year
        // earlier: the same table through his views as on the tables.
        QCOMPARE(measured.size(), 6);
        for (const QString &line : measured)
            QVERIFY2(line.endsWith(QStringLiteral("| yes |")), qPrintable(line));
        QVERIFY2(measured.at(0).contains(QStringLiteral("| no | his level |")), qPrintable(measured.at(0)));
        QVERIFY2(measured.at(2).contains(QStringLiteral("| no | his level, ")) && measured.at(2).contains(QStringLiteral(" against ")),
                 qPrintable(measured.at(2)));
        QVERIFY(!run.out.contains(QStringLiteral("**no**")));
    }

    void refusesWhatItCannotUse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("password in the address")
            << QStringList{QStringLiteral("postgresql://jdupont:s3cr3t@127.0.0.1/orvalis")} << QStringLiteral("PGPASSWORD");
        QTest::newRow("a file") << QStringList{QStringLiteral("base.db")} << QStringLiteral("le seul argument");
        QTest::newRow("two servers") << QStringList{QStringLiteral("postgresql://a@h/x"), QStringLiteral("postgresql://a@h/y")}
                                     << QStringLiteral("le seul argument");
        QTest::newRow("prefix not a plain name")
            << QStringList{QStringLiteral("--prefix"), QStringLiteral("x\"; DROP DATABASE postgres; --")}
            << QStringLiteral("préfixe");
        QTest::newRow("server only, no server") << QStringList{QStringLiteral("--server-only")} << QStringLiteral("demande un serveur");
        QTest::newRow("month") << QStringList{QStringLiteral("--last-month"), QStringLiteral("2025-13")}
                               << QStringLiteral("mois invalide");
        QTest::newRow("size") << QStringList{QStringLiteral("--sizes"), QStringLiteral("1000,-5")}
                              << QStringLiteral("taille invalide");
        QTest::newRow("organisation") << QStringList{QStringLiteral("--shape"), QStringLiteral("levels=40,branches=3")}
                                      << QStringLiteral("organisation invalide");
        QTest::newRow("no count") << QStringList{QStringLiteral("--shape"), QStringLiteral("extra-accounts=3")}
                                  << QStringLiteral("organisation invalide");
        QTest::newRow("index order") << QStringList{QStringLiteral("--indexes"), QStringLiteral("none,user")}
                                     << QStringLiteral("ordre d'index invalide");
    }
    void refusesWhatItCannotUse()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const Run run = runBench(QStringList{QStringLiteral("--dir"), dir.path()} + args);
        QCOMPARE(run.status, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QVERIFY(!run.err.contains(QStringLiteral("s3cr3t")));
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }
};

QTEST_MAIN(TestBench)
#include "tst_bench.moc"

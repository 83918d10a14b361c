#pragma once

// A private directory with a configuration file for the database, and a way to
// read and write the SQLite file behind the database's back, as another
// program (or an earlier version of this one) would.

#include "app/Config.h"
#include "backend/Database.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>

class DatabaseFixture {
public:
    DatabaseFixture()
        : mConfig(mDir.filePath(QStringLiteral("gui.conf")), {}) {}

    QString path(const QString& name = QStringLiteral("terminal.db")) const { return mDir.filePath(name); }

    std::unique_ptr<Backend::Database> open(const QString& file = QString()) {
        return std::make_unique<Backend::Database>(mConfig, nullptr, file.isEmpty() ? path() : file);
    }

private:
    QTemporaryDir mDir;
    Config mConfig;
};

// Runs one statement on a connection of its own; false (with a warning) when it fails.
inline bool sql(const QString& file, const QString& statement, const QVariantList& values = {},
                QList<QVariantList>* rows = nullptr) {
    const QString name = QStringLiteral("inspect");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(statement);
            for (const QVariant& value : values)
                query.addBindValue(value);
            ok = query.exec();
            if (!ok)
                qWarning() << "inspection failed:" << statement << query.lastError().text();
            while (ok && rows && query.next()) {
                QVariantList row;
                for (int i = 0; i < query.record().count(); ++i)
                    row.append(query.value(i));
                rows->append(row);
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

inline QList<QVariantList> rows(const QString& file, const QString& statement,
                                const QVariantList& values = {}) {
    QList<QVariantList> result;
    sql(file, statement, values, &result);
    return result;
}

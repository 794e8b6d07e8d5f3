#pragma once
#include <QString>

// How to reach the line's PostgreSQL server, taken apart from its connection URL.
struct ConnectionParams
{
    QString host; // a name, an address, or a folder holding the server's Unix socket
    int port = -1;
    QString database;
    QString user;
    QString password;
    QString options; // further libpq settings, "key='value';..." as Qt's driver takes them
};

// The station's place on a line, from the [line] section of station.ini in the station folder:
// database=<PostgreSQL connection URL>, station=<name> (default: the host name), block_size=<IDs
// per reserved block> (default 50). The environment variable VELTORA_DATABASE overrides the
// file's database, and a command-line option overrides both. Without a database the station works
// alone, as before.
struct LineSettings
{
    QString database;
    QString station;
    int blockSize = 50;
    ConnectionParams connection;
    QString error; // what is wrong with the settings; empty when they can be used

    bool enabled() const { return !database.isEmpty(); }
};

LineSettings readLineSettings(const QString& stationDir, const QString& databaseOption = {});

// postgresql://user:password@host:port/database?key=value&..., also with host=/socket/folder
// for a server on a Unix socket. False, with a reason,
// for anything else.
bool parseDatabaseUrl(const QString& url, ConnectionParams& params, QString* error);

/*
 * The records of the restore tool.
 *
 * MYSQLInstance is one MySQL server as the tool sees it: the live server
 * named by the request, or the temporary server that InnoDB tables go
 * through.  Both are zero-filled at start; a descriptor or process id of 0
 * means "not set".  The texts point into the parsed request document, or
 * into copies that live until the program ends; the record owns none of
 * them.
 *
 * DatabaseInfo and TableInfo describe one database or table element of the
 * request (initDatabase, initTable) and are passed by value.
 */
#ifndef DBRESTORE_RECORDS_H
#define DBRESTORE_RECORDS_H

struct MYSQLInstance {
    int requestPipe[2];       /* tool -> helper; the read end goes to the helper */
    int answerPipe[2];        /* helper -> tool; the write end goes to the helper */
    int readFd;               /* the tool's end for answers */
    int writeFd;              /* the tool's end for requests */
    int clientPipe[2];        /* to the standard input of the mysql client */
    int clientFd;             /* the client pipe's write end, kept by the tool */
    int clientPid;            /* the running mysql client */
    char *home;               /* HOME of the mysql client, holding its option file */
    const char *dataDir;      /* the live server's data directory (restore "dataDir") */
    const char *port;         /* TCP port as text (restore "mysqlPort") */
    const char *user;         /* restore "mysqlUser"; "root" for the temporary server */
    const char *password;     /* restore "mysqlPass"; none for the temporary server */
    const char *hostOrSocket; /* host for socket type "2", else the unix socket path */
    const char *socketType;   /* "2" is TCP, anything else a unix socket */
    int filePerTable;         /* innodb_file_per_table is exactly "ON" */
    int helperPid;            /* the helper started for this record */
};

struct DatabaseInfo {
    const char *name;      /* source database: a folder below "." + dataDir */
    const char *restoreAs; /* target database */
    bool overwrite;        /* the request's overwrite flag */
    bool checked;          /* the element's checked attribute is "1" */
};

struct TableInfo {
    const char *name;      /* source table: its file stem, and its name in the temporary database */
    const char *restoreAs; /* target table */
    const char *type;      /* "MyISAM", "InnoDB" or anything else (handled as InnoDB) */
    bool overwrite;        /* the request's overwrite flag */
    bool keepBackup;       /* the request's keepbackup flag, set just before finalizing */
    bool checked;          /* the element's checked attribute is "1" */
};

#endif

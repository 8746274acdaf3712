/*
 * For GoogleTest cases against the test process's shared MariaDB server
 * (mariadbserver.h): the server, and a root session over its socket for
 * setting up and checking.  A server or session that cannot be had is a
 * test failure.
 */
#ifndef TESTS_SUPPORT_MARIADBSESSION_H
#define TESTS_SUPPORT_MARIADBSESSION_H

#include <gtest/gtest.h>

#include <string>

#include "mariadbserver.h"

/* The shared server, started on first use; null (and a failure) when it
 * cannot start. */
static inline const MariaDbServer *testMariaDb()
{
    std::string why;
    const MariaDbServer *s = sharedMariaDbServer(&why);
    if (s == nullptr)
        ADD_FAILURE() << "no MariaDB server: " << why;
    return s;
}

/* A root session over the shared server's socket. */
struct MariaDbRoot {
    MYSQL *m = nullptr;
    MariaDbRoot()
    {
        std::string why;
        const MariaDbServer *s = testMariaDb();
        m = s ? connectMariaDb(*s, "root", nullptr, &why) : nullptr;
        EXPECT_NE(nullptr, m) << why;
    }
    ~MariaDbRoot()
    {
        if (m)
            mysql_close(m);
    }
    MariaDbRoot(const MariaDbRoot &) = delete;
    MariaDbRoot &operator=(const MariaDbRoot &) = delete;

    void run(const std::string &sql)
    {
        std::string why;
        EXPECT_EQ(0, runSql(m, sql, &why)) << why;
    }
    /* The first column of the first row. */
    std::string value(const std::string &sql)
    {
        std::string v, why;
        EXPECT_EQ(0, querySingle(m, sql, &v, &why)) << why;
        return v;
    }
};

#endif

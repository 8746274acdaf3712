/*
 * The verification phase: everything is checked before anything changes,
 * then the live server's helper is connected and, for InnoDB tables, the
 * temporary server is prepared and started.
 */
#ifndef DBRESTORE_VERIFY_H
#define DBRESTORE_VERIFY_H

#include <tinyxml.h>

#include "dbrestore/records.h"

/*
 * 0, or 1 after the failing step's line (standard output flushed either
 * way).  Fills both records; *mysqldPid and *safePid name the temporary
 * server's processes once started.  A stat() failure other than a missing
 * file throws ErrorException.
 */
int verify(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp, int *mysqldPid,
           int *safePid);

#endif

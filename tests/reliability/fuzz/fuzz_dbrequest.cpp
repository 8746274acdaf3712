// links: fz_dbrestore
/*
 * The restore tool's request file (dbRestore.xml): loaded, checked in the
 * one pass that comes before anything is changed, and then read as the
 * restore reads it: the instance's settings, the databases and the tables
 * selected.
 */
#include "dbrestore/request.h"
#include "fuzzrig.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemFile file(data, size);
    TiXmlDocument doc;
    if (!loadRequest(&doc, file.path()))
        return 0;
    TiXmlNode *node = doc.FirstChild(REQUEST_ROOT);
    const TiXmlElement *root = node ? node->ToElement() : nullptr;
    if (!root)
        return 0;
    if (validateRequest(root))
        return 0;
    needsInnoDB(root);
    MYSQLInstance live = {}, temp = {};
    fillLiveInstance(root, &live, &temp);
    const bool overwrite = attributeIs(root, "overwrite", "true");
    allChecked(root);
    for (const TiXmlElement *d = root->FirstChildElement("database"); d; d = d->NextSiblingElement("database")) {
        DatabaseInfo db;
        initDatabase(&db, d, overwrite);
        if (!databaseSelected(root, db))
            continue;
        for (const TableInfo &t : selectedTables(root, d, db, overwrite)) {
            isMyISAM(t);
            tableSelected(root, db, t);
        }
    }
    return 0;
}

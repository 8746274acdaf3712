/*
 * Loads the restore request document and reads typed values out of it, and refuses requests that
 * could escape their folders. validateRequest runs first. It checks the root's children, the data
 * directory, every database and table name, and, only when a selected table is not MyISAM, the
 * shared InnoDB files and the option values. The readers (nodeText, childText, findNamedChildText,
 * initDatabase, initTable) then fill DatabaseInfo, TableInfo and the live MYSQLInstance. Selection
 * cascades: a checked root selects everything, a checked database selects its tables.
 */
#include "dbrestore/request.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

/* Children of the root that must be elements. */
const char *const ROOT_ELEMENTS[] = {"restore", "variable", "innodb_log_file", "innodb_data_file",
                                     "database"};

/* 1 with a line when a child of parent named one of names is not an
 * element. */
int refuseNonElements(const TiXmlNode *parent, const char *const *names, size_t count)
{
    // Only non-element children are tested. A text, comment or other node whose value equals one
    // of the names is refused, because the element readers would skip it without a word.
    for (const TiXmlNode *n = parent->FirstChild(); n != nullptr; n = n->NextSibling()) {
        if (n->ToElement() != nullptr)
            continue;
        for (size_t i = 0; i < count; i++) {
            // The first match ends the check with one printed line.
            if (strcmp(n->Value(), names[i]) == 0) {
                printf("! Restore request: '%s' is not an element.\n", names[i]);
                return 1;
            }
        }
    }
    return 0;
}

/* A name that may stand as one path component. */
bool isPlainName(const char *s)
{
    // For example, "db1" and "..x" pass, while "", ".", "..", "a/b" and a null pointer are
    // refused, so a name never leaves its parent folder.
    return s != nullptr && *s != '\0' && strcmp(s, ".") != 0 && strcmp(s, "..") != 0 &&
           strchr(s, '/') == nullptr;
}

/* True when one of the "/"-separated components of path is "." or "..";
 * withDot says whether "." counts. */
bool hasDotComponent(const char *path, bool withDot)
{
    std::string p(path);
    size_t start = 0;
    // The loop runs while start is at most the size, so a trailing "/" yields one last empty
    // component. For "/var/../x" the components are "", "var", ".." and "x", and ".." makes the
    // result true.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos)
            end = p.size();
        std::string c = p.substr(start, end - start);
        if (c == ".." || (withDot && c == "."))
            return true;
        // After the last component, start becomes size + 1, which ends the loop.
        start = end + 1;
    }
    return false;
}

int checkItemNames(const TiXmlElement *item, const char *kind, const char *where)
{
    const char *name = childText(item, "name");
    if (name == nullptr) {
        printf("! Restore request: a %s%s has no name.\n", kind, where);
        return 1;
    }
    if (!isPlainName(name)) {
        printf("! Restore request: %s name '%s' is not allowed.\n", kind, name);
        return 1;
    }
    // An alternative target is checked only when restoreAlt is exactly "true", which is the same
    // test initDatabase and initTable use to pick customRestoreAs.
    if (attributeIs(item, "restoreAlt", "true")) {
        const char *as = item->Attribute("customRestoreAs");
        if (as == nullptr) {
            printf("! Restore request: %s '%s' has restoreAlt without customRestoreAs.\n", kind,
                   name);
            return 1;
        }
        if (!isPlainName(as)) {
            printf("! Restore request: %s name '%s' is not allowed.\n", kind, as);
            return 1;
        }
    }
    return 0;
}

/* True when path is dir or lies below it (both resolved). */
bool liesWithin(const std::string &path, const std::string &dir)
{
    // Every absolute path lies below "/". The general test would wrongly demand a second "/" after
    // the root.
    if (dir == "/")
        return true;
    // The "/" test on the next byte keeps "/home/ab" from counting as lying within "/home/a".
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

/*
 * Shared InnoDB files are moved into the temporary server's folder: each
 * must name a plain file in the working directory or a folder below it.
 * The folder may be written relative to the working directory or as an
 * absolute path; it is resolved (links, "." and "..") before the test.
 */
int checkSharedFiles(const TiXmlElement *root, const char *elementName)
{
    // Every element of the given name is checked, and the first failure ends the walk.
    for (const TiXmlElement *e = root->FirstChildElement(elementName); e != nullptr;
         e = e->NextSiblingElement(elementName)) {
        const char *name = e->Attribute("name");
        if (!isPlainName(name)) {
            printf("! Restore request: %s name '%s' is not a plain file name.\n", elementName,
                   name ? name : "");
            return 1;
        }
        const char *dir = nodeText(e);
        bool named = dir != nullptr && *dir != '\0';
        char *cwd = realpath(".", nullptr);
        // realpath with a null buffer allocates its result, so both results are freed below. The
        // folder is resolved only when it has text and the working directory resolved.
        char *resolved = named && cwd != nullptr ? realpath(dir, nullptr) : nullptr;
        // errno is saved before free(), which may change it. If the working directory failed to
        // resolve, the saved value is from that call.
        int err = errno;
        bool unresolved = named && resolved == nullptr;
        bool inside = resolved != nullptr && liesWithin(resolved, cwd);
        free(cwd);
        free(resolved);
        // A missing or empty folder text is not unresolved, but it is also not inside, so it is
        // refused by the next test.
        if (unresolved) {
            printf("! Restore request: %s '%s': could not resolve folder '%s', Error: %d.\n",
                   elementName, name, dir, err);
            return 1;
        }
        if (!inside) {
            printf("! Restore request: %s '%s' must lie in the working directory or a folder "
                   "below it, not '%s'.\n",
                   elementName, name, dir ? dir : "");
            return 1;
        }
    }
    return 0;
}

bool hasLineBreak(const char *s)
{
    return s != nullptr && strpbrk(s, "\r\n") != nullptr;
}

/* Digits with an optional K, M or G (withSuffix). */
bool isSize(const char *s, bool withSuffix)
{
    // At least one leading digit is required; for example, "512" passes, "512M" passes only when a
    // suffix is allowed, and "512MB" and "M" fail.
    size_t n = strspn(s, "0123456789");
    if (n == 0)
        return false;
    if (s[n] == '\0')
        return true;
    return withSuffix && strchr("KMGkmg", s[n]) != nullptr && s[n + 1] == '\0';
}

/* The values the tool writes into the option files of the temporary
 * server and of the mysql client. */
int checkOptionValues(const TiXmlElement *root)
{
    static const char *const settings[] = {"mysqlUser", "mysqlPass", "mysqlPort", "mysqlSocket"};
    for (const char *key : settings) {
        // Each value is written into an option file as one line, so a line break would split it
        // and start another line.
        if (hasLineBreak(findNamedChildText("restore", root, key))) {
            printf("! Restore request: %s holds a line break.\n", key);
            return 1;
        }
    }
    const char *path = findNamedChildText("variable", root, "innodb_data_file_path");
    // An empty path, or one with any byte outside letters, digits and "_.:;-", is refused; for
    // example, "ibdata1:10M:autoextend" passes and anything with "/" fails.
    if (path != nullptr &&
        (*path == '\0' ||
         strspn(path, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:;-") !=
             strlen(path))) {
        printf("! Restore request: innodb_data_file_path '%s' is not allowed.\n", path);
        return 1;
    }
    static const struct {
        const char *name;
        bool suffix;
    } sizes[] = {{"innodb_log_files_in_group", false}, {"innodb_log_file_size", true}};
    for (auto &v : sizes) {
        const char *value = findNamedChildText("variable", root, v.name);
        if (value != nullptr && !isSize(value, v.suffix)) {
            printf("! Restore request: %s '%s' is not a number.\n", v.name, value);
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool loadRequest(TiXmlDocument *doc, const char *path)
{
    // This TinyXML setting is global and applies to every later parse, so texts such as names and
    // passwords keep their white space exactly as written.
    TiXmlBase::SetCondenseWhiteSpace(false);
    return doc->LoadFile(path, TIXML_DEFAULT_ENCODING);
}

const char *nodeText(const TiXmlNode *node)
{
    // Only the first child is looked at. If it is a comment, or the element is empty, the result
    // is null even when text follows.
    const TiXmlNode *first = node->FirstChild();
    if (first == nullptr || first->ToText() == nullptr)
        return nullptr;
    return first->Value();
}

long intAttribute(const TiXmlElement *element, const char *name)
{
    const char *v = element->Attribute(name);
    // strtol stops at the first non-digit, so "12x" gives 12, and a missing or non-numeric
    // attribute gives 0.
    return v != nullptr ? strtol(v, nullptr, 10) : 0;
}

bool attributeIs(const TiXmlElement *element, const char *name, const char *value)
{
    const char *v = element->Attribute(name);
    return v != nullptr && strcmp(v, value) == 0;
}

const char *childText(const TiXmlNode *node, const char *name)
{
    const TiXmlNode *child = node->FirstChild(name);
    // FirstChild matches any node by value, so a non-element with the same value is rejected here.
    if (child == nullptr || child->ToElement() == nullptr)
        return nullptr;
    const char *text = nodeText(child);
    // An empty text is turned into null, so callers test only for null.
    return text != nullptr && *text != '\0' ? text : nullptr;
}

const char *findNamedChildText(const char *elementName, const TiXmlNode *parent, const char *key)
{
    const char *result = nullptr;
    for (const TiXmlElement *e = parent->FirstChildElement(elementName); e != nullptr;
         e = e->NextSiblingElement(elementName)) {
        const char *name = e->Attribute("name");
        // The walk goes on after a match, so the last matching element wins, even when its text is
        // null.
        if (name != nullptr && strcmp(name, key) == 0)
            result = nodeText(e);
    }
    return result;
}

void initDatabase(DatabaseInfo *db, const TiXmlElement *node, bool overwrite)
{
    db->name = childText(node, "name");
    // Without restoreAlt "true", the target is the source name itself.
    db->restoreAs = attributeIs(node, "restoreAlt", "true") ? node->Attribute("customRestoreAs")
                                                             : db->name;
    db->overwrite = overwrite;
    db->checked = attributeIs(node, "checked", "1");
}

void initTable(TableInfo *table, const TiXmlElement *node, bool overwrite)
{
    table->name = childText(node, "name");
    table->restoreAs = attributeIs(node, "restoreAlt", "true")
                           ? node->Attribute("customRestoreAs")
                           : table->name;
    table->type = childText(node, "type");
    table->overwrite = overwrite;
    // keepBackup always starts false; the caller sets it just before finalizing.
    table->keepBackup = false;
    table->checked = attributeIs(node, "checked", "1");
}

bool allChecked(const TiXmlElement *root)
{
    return attributeIs(root, "checked", "1");
}

bool databaseSelected(const TiXmlElement *root, const DatabaseInfo &db)
{
    return allChecked(root) || db.checked;
}

bool tableSelected(const TiXmlElement *root, const DatabaseInfo &db, const TableInfo &table)
{
    // A table is selected when the whole request, its database, or the table itself is checked.
    return databaseSelected(root, db) || table.checked;
}

bool isMyISAM(const TableInfo &table)
{
    return table.type != nullptr && strcmp(table.type, "MyISAM") == 0;
}

std::vector<TableInfo> selectedTables(const TiXmlElement *root, const TiXmlElement *database,
                                      const DatabaseInfo &db, bool overwrite)
{
    std::vector<TableInfo> tables;
    for (const TiXmlElement *t = database->FirstChildElement("table"); t != nullptr;
         t = t->NextSiblingElement("table")) {
        TableInfo table;
        initTable(&table, t, overwrite);
        // The chosen tables are copied by value, in document order.
        if (tableSelected(root, db, table))
            tables.push_back(table);
    }
    return tables;
}

void fillLiveInstance(const TiXmlElement *root, MYSQLInstance *live, MYSQLInstance *temp)
{
    live->dataDir = findNamedChildText("restore", root, "dataDir");
    live->user = findNamedChildText("restore", root, "mysqlUser");
    live->password = findNamedChildText("restore", root, "mysqlPass");
    live->port = findNamedChildText("restore", root, "mysqlPort");
    live->hostOrSocket = findNamedChildText("restore", root, "mysqlSocket");
    live->socketType = findNamedChildText("restore", root, "mysqlSocketType");
    const char *perTable = findNamedChildText("variable", root, "innodb_file_per_table");
    // Only the exact text "ON" counts; otherwise both records keep their zero-filled filePerTable.
    if (perTable != nullptr && strcmp(perTable, "ON") == 0) {
        live->filePerTable = 1;
        temp->filePerTable = 1;
        printf(" - Detected one file per InnoDB table.\n");
    }
}

bool needsInnoDB(const TiXmlElement *root)
{
    for (const TiXmlElement *d = root->FirstChildElement("database"); d != nullptr;
         d = d->NextSiblingElement("database")) {
        DatabaseInfo db;
        initDatabase(&db, d, false);
        // Any selected table whose type is not exactly "MyISAM", including one with no type, needs
        // InnoDB. The overwrite flag does not affect selection, so false is passed.
        for (const TableInfo &table : selectedTables(root, d, db, false))
            if (!isMyISAM(table))
                return true;
    }
    return false;
}

int validateRequest(const TiXmlElement *root)
{
    if (refuseNonElements(root, ROOT_ELEMENTS, sizeof ROOT_ELEMENTS / sizeof *ROOT_ELEMENTS))
        return 1;
    const char *dataDir = findNamedChildText("restore", root, "dataDir");
    // The data directory must be absolute and have no "." or ".." component; for example,
    // "/var/lib/mysql" passes and "/var/lib/./mysql" is refused.
    if (dataDir == nullptr || *dataDir != '/' || hasDotComponent(dataDir, true)) {
        printf("! Restore request: dataDir '%s' is not an absolute path.\n",
               dataDir ? dataDir : "");
        return 1;
    }
    static const char *const databaseChildren[] = {"name", "table"};
    static const char *const tableChildren[] = {"name", "type"};
    for (const TiXmlElement *d = root->FirstChildElement("database"); d != nullptr;
         d = d->NextSiblingElement("database")) {
        if (refuseNonElements(d, databaseChildren, 2) || checkItemNames(d, "database", ""))
            return 1;
        // checkItemNames has just confirmed that the name exists, so this concatenation never gets
        // a null pointer; the order of these steps must stay.
        std::string where = std::string(" of database '") + childText(d, "name") + "'";
        for (const TiXmlElement *t = d->FirstChildElement("table"); t != nullptr;
             t = t->NextSiblingElement("table")) {
            if (refuseNonElements(t, tableChildren, 2) ||
                checkItemNames(t, "table", where.c_str()))
                return 1;
        }
    }
    // The shared files and option values are checked only when some selected table is not MyISAM;
    // otherwise they are left unchecked.
    if (needsInnoDB(root) &&
        (checkSharedFiles(root, "innodb_log_file") || checkSharedFiles(root, "innodb_data_file") ||
         checkOptionValues(root)))
        return 1;
    return 0;
}

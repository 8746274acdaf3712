/*
 * The service requests: encrypted requests an authenticated backup server
 * makes that move no bulk data and take no agent lock.  Each is an
 * encrypted handler (codereader.h): the event, the request's message just
 * after its inner code, the connection's AgentProp as user data.  Answers
 * go to the network child, which relays them.
 *
 *   request                    answer                           afterwards
 *   PROT_ECHO_REQUEST          PROT_ECHO_RESPONSE               ends
 *   PROT_SERVER_INFO_REQUEST   none (items follow, see below)   stays open
 *   PROT_SERVER_ALLOW_LIST     bare PROT_SERVER_ALLOW_LIST_DONE stays open
 *   PROT_AGENT_KEYS_REQUEST    PROT_AGENT_KEYS_RESPONSE         ends
 *   PROT_USER_AUTH_REQUEST     the authentication answer        ends
 *   PROT_PART_LIST_REQUEST     PROT_PART_LIST_RESPONSE          stays open
 *   PROT_MYSQL_DISCOVERY_REQUEST  PROT_MYSQL_DISCOVERY_RESPONSE,  ends
 *                              then PROT_FIN_CLOSING
 *   PROT_RUN_CMD_REQUEST       PROT_RUN_CMD_RESPONSE, the        ends
 *                              command's output, PROT_FIN_CLOSING
 *
 * Discovery and run-command take the socket from the network child first
 * and answer on it themselves; a failure there is answered with an
 * encrypted PROT_ERROR_CLOSING.
 *
 * A request that ends the connection sets the reader's done flag; one
 * that stays open and fails returns 1, which ends the connection with
 * PROT_ERROR_CLOSING.  Echo and agent keys with bytes after the inner code
 * are answered with nothing and end the connection.
 *
 * Results: 0 success, 1 failure (logged), unless noted.
 */
#ifndef AGENT_REQUESTS_SERVICE_H
#define AGENT_REQUESTS_SERVICE_H

#include "agent/conn/agentprop.h"
#include "agent/proto/codereader.h"
#include "agent/proto/encmsg.h"

/* 1, after "received unexpected extra data from host", when m has bytes
 * left to read. */
int extraDataFromHost(const EncMsg *m);

/* An encrypted message whose payload is code alone, on the socket. */
int sendEncCode(AgentProp *prop, EncMsg *m, u32 code);

/* Echo: the agent answers. */
int echoRequestParent(CodeEvent *ev, EncMsg *m, void *prop);

/*
 * Server information: the items follow in further encrypted messages, each
 * a u32 item code and its fields:
 *   PROT_SERVER_INFO_URL       string, stored whole in <dbdir>/serverurl
 *   PROT_SERVER_INFO_HOSTNAME  string, stored whole in <dbdir>/hostname
 *   PROT_SERVER_INFO_END       the last item
 * An unknown item is logged and skipped.
 */
int serverInfoParent(CodeEvent *ev, EncMsg *m, void *prop);
/* The string of m (the item's only field) into its file of dbdir. */
int writeServerUrlFile(EncMsg *m);
int writeHostnameFile(EncMsg *m);

/*
 * The allowed-server list the backup server sends, replacing
 * <dbdir>/backup.allow: u32 count (at most MAX_ALLOWED_SERVERS), that many
 * pairs of string address (dotted IPv4) and string public key (PEM), u32
 * PROT_SERVER_ALLOW_LIST_END.  The whole list is checked before anything
 * is written; a bad one leaves the directory as it was.  Then each key is
 * written under a temporary name and renamed to its address, and the files
 * of addresses not in the list are removed.
 */
int authServerListStart(CodeEvent *ev, EncMsg *m, void *prop);

/*
 * Agent keys: the RSA private key file and the backup key file, whole, in
 * one answer (u32 PROT_AGENT_KEYS_RESPONSE, u32 length and the RSA key
 * file, u32 length and the backup key file), for the server to keep for a
 * disaster.  Sent only to a server whose key was checked against the
 * allowed servers: in disaster recovery mode with none installed the
 * request is refused.
 */
int agentKeysRequestHandler(CodeEvent *ev, EncMsg *m, void *prop);
/* The answer itself, built in m and told to the child. */
int sendAgentKeys(AgentProp *prop, EncMsg *m);

/*
 * User authentication: string user name, string password; the answer (no
 * inner code) is u32 control-panel type, byte valid, then u32 uid, u32
 * gid, u32 number of directories and per directory the strings name, real
 * path, device and path inside the device; for a user not valid three u32
 * zeros instead.  A program that failed, an answer without its "end" line
 * and a request without its user name or password are answered "not
 * valid" and end the connection with failure.
 */
int userAuthenticateParent(CodeEvent *ev, EncMsg *m, void *prop);

/*
 * Partition list (engine/partlist.h): u32 PROT_PART_LIST_RESPONSE, u32
 * count, and per entry string devicePath, byte wholeDisk, byte mounted,
 * u32 major, minor, sizeKB and type, and for servers above protocol
 * 0x00010005 string targetPath, string parentName, byte canBackUp.
 */
int partListRequestHandler(CodeEvent *ev, EncMsg *m, void *prop);
int hrpPartListRequest(AgentProp *prop, EncMsg *m);

/*
 * MySQL instance discovery: the instance's settings (engine/mysql.h) and,
 * from servers of protocol 0x0001000E on, three directories (empty: ask the
 * server).  The answer: u32 PROT_MYSQL_DISCOVERY_RESPONSE, string data
 * directory, string its device, and for servers above 0x0001000D the
 * data, InnoDB data and InnoDB log directories; all three must lie on one
 * device.
 */
int mysqlDiscoveryRequestParent(CodeEvent *ev, EncMsg *m, void *prop);

/*
 * Run command: the agent makes <cachedir>/kelvane-run-cmd.XXXXXX and
 * answers u32 PROT_RUN_CMD_RESPONSE, string libdir, string that directory;
 * the server uploads files into it (readFiles) and sends a shell command,
 * which runs there with libdir first in PATH, its output relayed
 * (engine/commandrelay.h).  Running the server's command is the request:
 * only an authenticated server gets here.  The directory and everything in
 * it are removed when the request ends, whichever way it ends.
 */
int runCmdRequestParent(CodeEvent *ev, EncMsg *m, void *prop);

/*
 * The files of a run-command request: u32 fileCount (in m, the
 * PROT_RUN_CMD_FILES message), then per file a message with string
 * FileName and its size (u32 from servers below protocol 0x00010010, else
 * u64), chunk messages (u32 rawChunkSize; from servers above 0x0001000A
 * also byte isCompressed and u32 unzChunkSize; the bytes), and from servers
 * above 0x0001000A a final message with u32 0xFFFFFFFF.  Names stay inside
 * dirFd's directory: empty, absolute, "." and ".." components are refused
 * and no symbolic link is followed.  A chunk is refused before anything
 * is allocated when it is longer than its message or would take the file
 * past its size.
 */
int readFiles(EncMsg *m, int sock, int dirFd, u32 remoteVersion);

#endif

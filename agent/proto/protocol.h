/*
 * Protocol codes: the one table of the u32 codes (0xE1E7xxxx) that travel on
 * the socket to the backup server and on the pipes between the agent's
 * processes.
 *
 * Roles: "plain" codes are sent as they are, possibly followed by data
 * (a u32 value or a length-framed message); "inner" codes are the first u32
 * of the payload of a PROT_ENCRYPTED_MSG; "pipe" codes only travel between
 * the agent's own processes.
 *
 * Two pairs share a value and never meet, because the first of each pair is
 * only an inner code and the second only a pipe code:
 *   PROT_PART_LIST_REQUEST  == PROT_BLOCKS_READY (0xe1e7eeee)
 *   PROT_PART_LIST_RESPONSE == PROT_BLOCKS_DONE  (0xe1e7eeef)
 * so a switch may name only one of each pair.
 *
 * The code space also holds values that the agent neither sends nor
 * expects (0xe1e7e5f7, 0xe1e7e5f8, 0xe1e7e60c, 0xe1e7e6ee, 0xe1e7e6ef,
 * 0xe1e7e6f2, 0xe1e7e6f3, 0xe1e7e6f4, 0xe1e7e8f3, 0xe1e7e8f4, 0xe1e7eaf0,
 * 0xe1e7eaf1, 0xe1e7f1f1); a received one is an unknown code.
 */
#ifndef AGENT_PROTO_PROTOCOL_H
#define AGENT_PROTO_PROTOCOL_H

#include "runtime/types.h"

/* The agent's own protocol version, and the oldest server version it
 * accepts. */
constexpr u32 AGENT_PROTOCOL_VERSION = 0x00010020u;
constexpr u32 MIN_SERVER_PROTOCOL_VERSION = 0x00010020u;

/* The agent's release, as it names itself to a server and on -v. */
#define AGENT_RELEASE "(Orlund Backup Linux Agent) 1.77.0 build 12283"

/*
 * X(name, value) for every code, in table order.  The list form lets the
 * tests walk every name; everyone else just uses the constants below.
 */
#define PROT_CODE_TABLE(X)                                                           \
    /* general */                                                                    \
    X(PROT_REQUEST_INVALID_CLOSING, 0xe1e7e5f0u) /* plain */                         \
    X(PROT_REQUEST_OK, 0xe1e7e5f1u)              /* plain; whole encrypted answer */ \
    X(PROT_ERROR_CLOSING, 0xe1e7e5f3u)           /* plain */                         \
    X(PROT_FIN_CLOSING, 0xe1e7e5f4u)             /* plain */                         \
    X(PROT_ENCRYPTED_MSG, 0xe1e7e5f5u)           /* plain + encrypted message */     \
    X(PROT_AGENT_BUSY, 0xe1e7e5f6u)              /* plain; or encrypted answer */    \
    X(PROT_WAIT, 0xe1e7e5f9u)                    /* plain keep-alive */              \
    X(PROT_PERCENT_DONE, 0xe1e7e5fau)            /* plain + u32 percentage */        \
    /* handshake (plain) */                                                          \
    X(PROT_AUTH_CHALLENGE, 0xe1e7e5feu)            /* + message: KeyMsg */           \
    X(PROT_AUTH_RESPONSE, 0xe1e7e5ffu)             /* + message: KeyMsg */           \
    X(PROT_AUTH_FAILED, 0xe1e7e600u)                                                 \
    X(PROT_AUTH_OK, 0xe1e7e601u)                                                     \
    X(PROT_AUTH_PUBLIC_KEY, 0xe1e7e602u)           /* + message: PEM public key */   \
    X(PROT_HOST_REFUSED, 0xe1e7e603u)                                                \
    X(PROT_AUTH_RECOVERY_MODE, 0xe1e7e604u)                                          \
    X(PROT_HOST_INIT_COMPLETE, 0xe1e7e605u)                                          \
    X(PROT_AUTH_PUBLIC_KEY_OK, 0xe1e7e606u)                                          \
    X(PROT_VERSION, 0xe1e7e607u)                   /* + u32 protocol version */      \
    X(PROT_OS_INFO, 0xe1e7e610u)                   /* + u32 operating system */      \
    X(PROT_AUTH_PUBLIC_KEY_REQUESTED, 0xe1e7e611u)                                   \
    /* server info (inner) */                                                        \
    X(PROT_SERVER_INFO_REQUEST, 0xe1e7e608u)                                         \
    X(PROT_SERVER_INFO_END, 0xe1e7e609u)                                             \
    X(PROT_SERVER_INFO_URL, 0xe1e7e60au)                                             \
    X(PROT_SERVER_INFO_HOSTNAME, 0xe1e7e60bu)                                        \
    /* allow list */                                                                 \
    X(PROT_SERVER_ALLOW_LIST, 0xe1e7e60du)         /* inner request */               \
    X(PROT_SERVER_ALLOW_LIST_END, 0xe1e7e60eu)     /* inner */                       \
    X(PROT_SERVER_ALLOW_LIST_DONE, 0xe1e7e60fu)    /* plain answer */                \
    /* service (inner) */                                                            \
    X(PROT_ECHO_REQUEST, 0xe1e7e63eu)                                                \
    X(PROT_ECHO_RESPONSE, 0xe1e7e63fu)                                               \
    X(PROT_AGENT_KEYS_REQUEST, 0xe1e7e6f0u)                                          \
    X(PROT_AGENT_KEYS_RESPONSE, 0xe1e7e6f1u)                                         \
    X(PROT_USER_AUTH_REQUEST, 0xe1e7f0eeu)                                           \
    X(PROT_RUN_CMD_REQUEST, 0xe1e7f1eeu)                                             \
    X(PROT_RUN_CMD_RESPONSE, 0xe1e7f1efu)                                            \
    X(PROT_RUN_CMD_FILES, 0xe1e7f1f0u)                                               \
    X(PROT_MYSQL_DISCOVERY_REQUEST, 0xe1e7f255u)                                     \
    X(PROT_MYSQL_DISCOVERY_RESPONSE, 0xe1e7f256u)                                    \
    X(PROT_PART_LIST_REQUEST, 0xe1e7eeeeu)         /* == PROT_BLOCKS_READY */        \
    X(PROT_PART_LIST_RESPONSE, 0xe1e7eeefu)        /* == PROT_BLOCKS_DONE */         \
    /* block backup */                                                               \
    X(PROT_BACKUP_REQUEST, 0xe1e7e8eeu)            /* inner request */               \
    X(PROT_BACKUP_INFO_RESPONSE, 0xe1e7e8efu)      /* inner; pipe order */           \
    X(PROT_BACKUP_RESPONSE, 0xe1e7e8f0u)           /* inner; pipe order */           \
    X(PROT_BACKUP_INFO_BITMAP, 0xe1e7e8f1u)        /* plain + bitmap */              \
    X(PROT_BACKUP_INFO_BITMAP_MD5, 0xe1e7e8f2u)    /* inner */                       \
    X(PROT_BACKUP_FINISHED, 0xe1e7e8f5u)           /* plain end code */              \
    /* sum file */                                                                   \
    X(PROT_RESTORE_SUMFILE_REQUEST, 0xe1e7e93eu)   /* inner; pipe order */           \
    X(PROT_RESTORE_SUMFILE_RESPONSE, 0xe1e7e93fu)                                    \
    X(PROT_RESTORE_SUMFILE_STREAM_HEADER, 0xe1e7e940u)                               \
    X(PROT_RESTORE_SUMFILE_STREAM_FOOTER, 0xe1e7e941u)                               \
    X(PROT_RESTORE_SUMFILE_STREAM_OK, 0xe1e7e942u)                                   \
    X(PROT_RESTORE_SUMFILE_STREAM_RESEND, 0xe1e7e943u)                               \
    X(PROT_RESTORE_SUMFILE_HEADER, 0xe1e7e944u)    /* inner */                       \
    /* block restore */                                                              \
    X(PROT_RESTORE_REQUEST, 0xe1e7e77eu)           /* inner request */               \
    X(PROT_RESTORE_RESPONSE, 0xe1e7e77fu)          /* inner */                       \
    X(PROT_RESTORE_FINISHED, 0xe1e7e78fu)          /* plain end code */              \
    X(PROT_RESTORE_READY, 0xe1e7e781u)                                               \
    /* block stream */                                                               \
    X(PROT_BLOCK_STRM_HEADER, 0xe1e7eaeeu)                                           \
    X(PROT_BLOCK_STRM_FOOTER, 0xe1e7eaefu)                                           \
    X(PROT_BLOCK_HEADER, 0xe1e7ebeeu)              /* inner */                       \
    /* partitions */                                                                 \
    X(PROT_PART_BACKUP_REQUEST, 0xe1e7eceeu)       /* inner request */               \
    X(PROT_PART_RESTORE_REQUEST, 0xe1e7ecefu)      /* inner request */               \
    X(PROT_PART_INFO, 0xe1e7ecf0u)                 /* inner */                       \
    X(PROT_PART_DATA, 0xe1e7ecf1u)                                                   \
    X(PROT_PART_BACKUP_FINISHED, 0xe1e7ece2u)      /* plain end code */              \
    X(PROT_PART_RESTORE_FINISHED, 0xe1e7ece3u)     /* plain end code */              \
    X(PROT_PART_RESTORE_READY, 0xe1e7ece4u)                                          \
    /* configuration */                                                              \
    X(PROT_CFG_BACKUP_REQUEST, 0xe1e7ecfeu)        /* inner request */               \
    X(PROT_CFG_RESTORE_REQUEST, 0xe1e7ecffu)       /* inner request */               \
    X(PROT_CFG_INFO, 0xe1e7ec00u)                  /* inner */                       \
    X(PROT_CFG_DATA, 0xe1e7ec01u)                  /* inner */                       \
    X(PROT_CFG_BACKUP_FINISHED, 0xe1e7ec02u)       /* plain end code */              \
    X(PROT_CFG_RESTORE_FINISHED, 0xe1e7ec03u)      /* plain end code */              \
    X(PROT_CFG_RESTORE_READY, 0xe1e7ec04u)                                           \
    /* file restore */                                                               \
    X(PROT_FILE_RESTORE_REQUEST, 0xe1e7edeeu)      /* inner request */               \
    X(PROT_FILE_STRM_HEADER, 0xe1e7edefu)                                            \
    X(PROT_FILE_STRM_FOOTER, 0xe1e7edf0u)                                            \
    X(PROT_FILE_HEADER, 0xe1e7edf1u)                                                 \
    X(PROT_FILE_FOOTER, 0xe1e7edf2u)                                                 \
    X(PROT_FILE_DATA_HEADER, 0xe1e7edf3u)                                            \
    X(PROT_FILE_DATA_FOOTER, 0xe1e7edf4u)                                            \
    X(PROT_USER_FILE_RESTORE_REQUEST, 0xe1e7edf5u) /* inner request */               \
    X(PROT_FILE_STRM_DONE, 0xe1e7edf6u)                                              \
    X(PROT_FILE_DATA, 0xe1e7edf7u)                                                   \
    X(PROT_FILE_RESTORE_ERROR, 0xe1e7edf8u)                                          \
    X(PROT_FILE_RESTORE_OK, 0xe1e7edf9u)                                             \
    /* log lines (plain + text): PROT_LOG_ERROR + level; debug never sent */         \
    X(PROT_LOG_ERROR, 0xe1e7efeeu)                                                   \
    X(PROT_LOG_WARNING, 0xe1e7efefu)                                                 \
    X(PROT_LOG_INFO, 0xe1e7eff0u)                                                    \
    X(PROT_LOG_DEBUG, 0xe1e7eff1u)                                                   \
    /* pipes between the agent's processes */                                        \
    X(PROT_BLOCKS_READY, 0xe1e7eeeeu)              /* == PROT_PART_LIST_REQUEST */   \
    X(PROT_BLOCKS_DONE, 0xe1e7eeefu)               /* == PROT_PART_LIST_RESPONSE */  \
    X(PROT_CHILD_FINISHED, 0xe1e7eef0u)                                              \
    X(PROT_CLOSE_CHILD, 0xe1e7eef1u)                                                 \
    X(PROT_GET_AUTH_CHALLENGE, 0xe1e7eefeu)

#define PROT_DEFINE_CODE(name, value) constexpr u32 name = value;
PROT_CODE_TABLE(PROT_DEFINE_CODE)
#undef PROT_DEFINE_CODE

#endif

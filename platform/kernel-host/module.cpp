/* The name under which a host program lists its module (set per program). */
extern const char *const khModuleName;
const char *const khModuleName = KH_MODULE_NAME;

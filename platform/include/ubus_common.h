/* Settings shared by the bus client library, the bus daemon and the CLI. */
#ifndef __UBUS_COMMON_H
#define __UBUS_COMMON_H

#define UBUS_SIGNATURE_METHOD (BLOBMSG_TYPE_LAST + 1)
#define UBUS_SIGNATURE_END    (BLOBMSG_TYPE_LAST + 2)

#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET "/var/run/ubus.sock"
#endif

#define UBUS_MAX_MSGLEN 1048576

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
#endif

#ifndef __hidden
#define __hidden __attribute__((visibility("hidden")))
#endif

#endif

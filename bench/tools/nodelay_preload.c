// Experiment aid, not part of any product: LD_PRELOAD'ed into the bridge, it
// sets TCP_NODELAY on every accepted TCP socket, to measure what the option
// would change without rebuilding the bridge.
//   cc -O2 -shared -fPIC -o nodelay_preload.so nodelay_preload.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static void set_nodelay(int fd) {
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
    static int (*real)(int, struct sockaddr*, socklen_t*);
    if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
    int s = real(fd, addr, len);
    set_nodelay(s);
    return s;
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
    static int (*real)(int, struct sockaddr*, socklen_t*, int);
    if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
    int s = real(fd, addr, len, flags);
    set_nodelay(s);
    return s;
}

/*
 * Preloaded into a demo process by the window test: every message the process sends to a window
 * through the X server (XSendEvent) reaches the server 300 ms late, sent then from a thread of its
 * own, as a busy server may take a message of one connection after requests that another
 * connection of the same process made later. A display is closed only once its late messages are
 * sent. Xlib must have been made thread-safe (XInitThreads), as SDL does.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef Status (*send_event_fn)(Display *, Window, Bool, long, XEvent *);
typedef int (*close_display_fn)(Display *);

typedef struct LateMessage {
    Display *display;
    Window window;
    Bool propagate;
    long mask;
    XEvent event;
} LateMessage;

static pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pending_sent = PTHREAD_COND_INITIALIZER;
static int pending;

static send_event_fn real_send_event(void) {
    send_event_fn real;
    *(void **)&real = dlsym(RTLD_NEXT, "XSendEvent"); /* the POSIX way to a function pointer */
    return real;
}

static void *send_late(void *arg) {
    LateMessage *m = arg;
    usleep(300000);
    real_send_event()(m->display, m->window, m->propagate, m->mask, &m->event);
    XFlush(m->display);
    free(m);
    pthread_mutex_lock(&pending_lock);
    pending--;
    pthread_cond_broadcast(&pending_sent);
    pthread_mutex_unlock(&pending_lock);
    return NULL;
}

Status XSendEvent(Display *display, Window window, Bool propagate, long mask, XEvent *event) {
    LateMessage *m = malloc(sizeof *m);
    pthread_t thread;
    if (m == NULL) return real_send_event()(display, window, propagate, mask, event);
    *m = (LateMessage){display, window, propagate, mask, *event};
    pthread_mutex_lock(&pending_lock);
    pending++;
    pthread_mutex_unlock(&pending_lock);
    if (pthread_create(&thread, NULL, send_late, m) != 0) {
        pthread_mutex_lock(&pending_lock);
        pending--;
        pthread_mutex_unlock(&pending_lock);
        free(m);
        return real_send_event()(display, window, propagate, mask, event);
    }
    pthread_detach(thread);
    return 1;
}

int XCloseDisplay(Display *display) {
    close_display_fn real;
    pthread_mutex_lock(&pending_lock);
    while (pending > 0) pthread_cond_wait(&pending_sent, &pending_lock);
    pthread_mutex_unlock(&pending_lock);
    *(void **)&real = dlsym(RTLD_NEXT, "XCloseDisplay");
    return real(display);
}

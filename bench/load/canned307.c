/* canned307: the smallest server that can answer the fallback redirect.
 *
 * Usage: canned307 PORT THREADS LOCATION
 *
 * Each thread owns a SO_REUSEPORT listener on 127.0.0.1:PORT and an epoll
 * set; every complete request head ("\r\n\r\n") on a connection is answered
 * with the same 307 response, all answers to one read going out in one write.
 * It does no parsing, no routing and no allocation per request, so its
 * requests/s and CPU per request are what the loopback and the kernel's
 * socket path allow: the limit any HTTP server on this machine can approach.
 * An idle connection costs a 32-byte record and its kernel socket, nothing more.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { READ_BUF = 64 * 1024, MAX_EVENTS = 256 };

static int port;
static char location[2048];
static char body[4096];
static size_t body_len;

struct conn {
  int fd;
  unsigned match;  /* how much of "\r\n\r\n" the previous read ended with */
  char *pending;   /* unsent answers when the socket buffer was full */
  size_t pending_len;
};

struct worker {
  char head[8192];
  size_t head_len;
  time_t head_time;
  char in[READ_BUF];
  char *out;
  size_t out_cap;
};

static void build_head(struct worker *w) {
  time_t now = time(NULL);
  if (now == w->head_time) return;
  struct tm tm;
  gmtime_r(&now, &tm);
  char date[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  w->head_len = (size_t)snprintf(w->head, sizeof w->head,
                                 "HTTP/1.1 307 Temporary Redirect\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n"
                                 "Location: %s\r\n"
                                 "Date: %s\r\n"
                                 "Content-Length: %zu\r\n\r\n%s",
                                 location, date, body_len, body);
  w->head_time = now;
}

/* Counts request heads in buf, carrying a partial terminator across reads. */
static size_t count_heads(struct conn *c, const char *buf, size_t n) {
  static const char term[] = "\r\n\r\n";
  size_t heads = 0;
  unsigned m = c->match;
  for (size_t i = 0; i < n; i++) {
    char ch = buf[i];
    if (ch == term[m]) {
      if (++m == 4) {
        heads++;
        m = 0;
      }
    } else {
      m = (ch == '\r') ? 1 : 0;
    }
  }
  c->match = m;
  return heads;
}

static void close_conn(int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->pending);
  free(c);
}

/* Sends what is pending; returns 0 when all went, 1 when the socket is full,
 * -1 on error. */
static int flush_pending(struct conn *c) {
  while (c->pending_len > 0) {
    ssize_t k = send(c->fd, c->pending, c->pending_len, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EAGAIN) return 1;
      if (errno == EINTR) continue;
      return -1;
    }
    memmove(c->pending, c->pending + k, c->pending_len - (size_t)k);
    c->pending_len -= (size_t)k;
  }
  free(c->pending);
  c->pending = NULL;
  return 0;
}

static int answer(struct worker *w, struct conn *c, size_t heads) {
  build_head(w);
  size_t need = heads * w->head_len;
  if (need > w->out_cap) {
    free(w->out);
    w->out = malloc(need);
    w->out_cap = need;
    if (!w->out) return -1;
  }
  for (size_t i = 0; i < heads; i++) memcpy(w->out + i * w->head_len, w->head, w->head_len);
  size_t off = 0;
  if (c->pending_len == 0) {
    while (off < need) {
      ssize_t k = send(c->fd, w->out + off, need - off, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return -1;
      }
      off += (size_t)k;
    }
  }
  if (off < need) {
    char *p = realloc(c->pending, c->pending_len + need - off);
    if (!p) return -1;
    memcpy(p + c->pending_len, w->out + off, need - off);
    c->pending = p;
    c->pending_len += need - off;
  }
  return 0;
}

static int open_listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0 || listen(fd, 4096) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void *run(void *arg) {
  int lfd = (int)(long)arg;
  struct worker *w = calloc(1, sizeof *w);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event evs[MAX_EVENTS];
  for (;;) {
    int n = epoll_wait(ep, evs, MAX_EVENTS, -1);
    for (int i = 0; i < n; i++) {
      struct conn *c = evs[i].data.ptr;
      if (!c) {
        for (;;) {
          int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK);
          if (fd < 0) break;
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn *nc = calloc(1, sizeof *nc);
          nc->fd = fd;
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = nc};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      if (evs[i].events & EPOLLOUT) {
        int r = flush_pending(c);
        if (r < 0) {
          close_conn(ep, c);
          continue;
        }
        if (r == 0) {
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev);
        }
      }
      if (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        ssize_t k = recv(c->fd, w->in, sizeof w->in, 0);
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
          close_conn(ep, c);
          continue;
        }
        if (k < 0) continue;
        size_t heads = count_heads(c, w->in, (size_t)k);
        if (heads == 0) continue;
        int had_pending = c->pending_len > 0;
        if (answer(w, c, heads) < 0) {
          close_conn(ep, c);
          continue;
        }
        if (!had_pending && c->pending_len > 0) {
          struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev);
        }
      }
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT THREADS LOCATION\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  if (port <= 0 || port > 65535 || threads <= 0 || strlen(argv[3]) >= 1024) {
    fprintf(stderr, "canned307: bad arguments\n");
    return 2;
  }
  snprintf(location, sizeof location, "%s", argv[3]);
  /* The service escapes & < > " ' in the link; the benchmark's address holds none. */
  body_len = (size_t)snprintf(body, sizeof body, "<a href=\"%s\">Temporary Redirect</a>.\n\n", location);

  int fds[256];
  if (threads > 256) threads = 256;
  for (int i = 0; i < threads; i++) {
    fds[i] = open_listener();
    if (fds[i] < 0) {
      perror("canned307: listen");
      return 1;
    }
  }
  pthread_t tids[256];
  for (int i = 0; i < threads; i++) pthread_create(&tids[i], NULL, run, (void *)(long)fds[i]);
  for (int i = 0; i < threads; i++) pthread_join(tids[i], NULL);
  return 0;
}

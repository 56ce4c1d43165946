/*
 * test_threads.h - threads, sleeps and a monotonic clock for the C cases
 * (sessions.c, waits.c), on Windows and POSIX alike.
 */
#ifndef ICRW_TEST_THREADS_H
#define ICRW_TEST_THREADS_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

/* Wraps native threads in one start and join pair: start stores the body and its argument in the
   caller's Thread, and the entry function reads them back on the new thread, so the struct must
   stay in place until the join. */
typedef void (*ThreadBody)(void *arg);
typedef struct {
    ThreadBody body;
    void *arg;
#if defined(_WIN32)
    HANDLE handle;
#else
    pthread_t handle;
#endif
} Thread;

#if defined(_WIN32)
static inline DWORD WINAPI thread_entry(LPVOID p) {
    Thread *t = (Thread *)p;
    t->body(t->arg);
    return 0;
}
static inline void thread_start(Thread *t, ThreadBody body, void *arg) {
    /* Set before the thread is created, as the entry function may run at once. */
    t->body = body;
    t->arg = arg;
    t->handle = CreateThread(NULL, 0, thread_entry, t, 0, NULL);
}
static inline void thread_join(Thread *t) {
    WaitForSingleObject(t->handle, INFINITE);
    /* Waiting does not release the handle; only closing it does. */
    CloseHandle(t->handle);
}
static inline void sleep_ms(int ms) { Sleep((DWORD)ms); }
static inline long long now_ms(void) { return (long long)GetTickCount64(); }
#else
static inline void *thread_entry(void *p) {
    Thread *t = (Thread *)p;
    t->body(t->arg);
    return NULL;
}
static inline void thread_start(Thread *t, ThreadBody body, void *arg) {
    t->body = body;
    t->arg = arg;
    pthread_create(&t->handle, NULL, thread_entry, t);
}
static inline void thread_join(Thread *t) { pthread_join(t->handle, NULL); }
static inline void sleep_ms(int ms) {
    /* 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second. */
    const struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
static inline long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
#endif

#endif /* ICRW_TEST_THREADS_H */

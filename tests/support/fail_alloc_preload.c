// libzorvik-fail-alloc.so: makes one allocation fail in a real program, from outside it, with LD_PRELOAD. The n-th
// allocation (malloc, calloc, realloc, reallocarray, aligned_alloc, posix_memalign, memalign, valloc, pvalloc) made
// by the threads of one name answers "no memory" (null with errno ENOMEM; posix_memalign's ENOMEM); operator new,
// which calls malloc, then throws std::bad_alloc. Sweeping n over every allocation of one request shows whether the
// program answers it, and only once, however memory runs short.
//
//     export ZORVIK_FAIL_ALLOC_THREAD=mcp-tools ZORVIK_FAIL_ALLOC_NTH=150 ZORVIK_FAIL_ALLOC_REPORT=/tmp/report
//     LD_PRELOAD=build/bin/libzorvik-fail-alloc.so build/bin/zorvik-mcp
//
// Environment:
//   ZORVIK_FAIL_ALLOC_THREAD     the thread name (as the kernel keeps it: at most 15 bytes); unset or empty: the
//                                library does nothing.
//   ZORVIK_FAIL_ALLOC_NTH        which counted allocation fails, from 1; 0 or unset: none (the report still says
//                                "armed").
//   ZORVIK_FAIL_ALLOC_ARM_SIGNAL a signal number (SIGUSR2 is 12): counting starts when the process receives it, so
//                                that the count covers one request and not the program's start; each time it comes
//                                the count starts again from 0. Unset: counting starts at once.
//   ZORVIK_FAIL_ALLOC_NTH_FILE   a file holding n, read again at each arming signal: one process can then be swept
//                                over many n, one request each.
//   ZORVIK_FAIL_ALLOC_REPORT     a file the library appends lines to: "armed" each time counting starts, and
//                                "failed <n> size <bytes>" when the n-th allocation is refused. A run whose report
//                                has no "failed" line made fewer than n allocations: n is past the end.
//   ZORVIK_FAIL_ALLOC_COUNT      a file that holds the number of allocations counted so far, rewritten at each one
//                                (a decimal number padded with spaces): with n 0, how many a request makes.
//   ZORVIK_FAIL_ALLOC_BACKTRACE  1: the "failed" line is followed by the refused allocation's call stack.
//   ZORVIK_FAIL_ALLOC_SKIP_LIBRARY  allocations made while code of a loaded library whose file name holds this text
//                                is on the call stack are served and not counted; unset: "libonnxruntime" (ONNX
//                                Runtime's own small allocations are its affair: its arena breaks its bookkeeping
//                                when one fails, and what we can mend is how our code takes its failure); empty:
//                                none left out. Walking the stack costs a few microseconds per allocation of the
//                                counted thread, and nothing on the others.
//
// A thread's name is read when it first allocates and again after any pthread_setname_np in the process (a new
// thread starts with its creator's name and names itself soon after). The library never allocates itself: the real
// functions are found with dlsym(RTLD_NEXT), and what dlsym allocates meanwhile comes from a static buffer.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))

// ---- the real functions, and the buffer that serves dlsym while they are looked up ----

static void * (*real_malloc)(size_t);
static void * (*real_calloc)(size_t, size_t);
static void * (*real_realloc)(void *, size_t);
static void (*real_free)(void *);
static void * (*real_aligned_alloc)(size_t, size_t);
static int (*real_posix_memalign)(void **, size_t, size_t);
static void * (*real_memalign)(size_t, size_t);
static void * (*real_valloc)(size_t);
static void * (*real_pvalloc)(size_t);
static int (*real_setname)(pthread_t, const char *);

static _Alignas(16) unsigned char bootstrap[64 * 1024];
static size_t bootstrap_used;
static int    resolving;

static int from_bootstrap(const void * p) {
    return (const unsigned char *)p >= bootstrap && (const unsigned char *)p < bootstrap + sizeof bootstrap;
}

// Each block carries its size in the 16 bytes before it, so that realloc can copy it out.
static void * bootstrap_alloc(size_t size) {
    const size_t need = 16 + ((size + 15) & ~(size_t)15);
    if (bootstrap_used + need > sizeof bootstrap) {
        return NULL;
    }
    unsigned char * block = bootstrap + bootstrap_used;
    bootstrap_used += need;
    memcpy(block, &size, sizeof size);
    return block + 16;
}

static size_t bootstrap_size(const void * p) {
    size_t size;
    memcpy(&size, (const unsigned char *)p - 16, sizeof size);
    return size;
}

static void resolve(void) {
    if (real_free != NULL) {
        return;
    }
    resolving           = 1;
    real_malloc         = dlsym(RTLD_NEXT, "malloc");
    real_calloc         = dlsym(RTLD_NEXT, "calloc");
    real_realloc        = dlsym(RTLD_NEXT, "realloc");
    real_aligned_alloc  = dlsym(RTLD_NEXT, "aligned_alloc");
    real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    real_memalign       = dlsym(RTLD_NEXT, "memalign");
    real_valloc         = dlsym(RTLD_NEXT, "valloc");
    real_pvalloc        = dlsym(RTLD_NEXT, "pvalloc");
    real_setname        = dlsym(RTLD_NEXT, "pthread_setname_np");
    real_free           = dlsym(RTLD_NEXT, "free");
    resolving           = 0;
}

// ---- settings and the report ----

static char          g_thread[16];
static atomic_ulong  g_nth;
static char          g_nth_path[512];
static int           g_report_fd = -1;
static int           g_count_fd  = -1;
static int           g_backtrace;
static char          g_skip_library[128];
static atomic_int    g_armed;
static atomic_ulong  g_counted;
static atomic_uint   g_name_generation = 1;  // bumped by every pthread_setname_np

static THREAD_LOCAL unsigned t_generation;  // the generation this thread's name was last read in (0: never)
static THREAD_LOCAL int      t_matches;
static THREAD_LOCAL int      t_inside;  // the library itself is at work on this thread: serve, do not count

static void report(const char * text, size_t length) {
    if (g_report_fd >= 0) {
        ssize_t ignored = write(g_report_fd, text, length);
        (void)ignored;
    }
}

static size_t put_number(char * out, unsigned long value) {
    char   digits[24];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    return n;
}

static unsigned long parse_number(const char * text) {
    unsigned long value = 0;
    for (; text != NULL && *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (unsigned long)(*text - '0');
    }
    return value;
}

static void arm(void) {
    atomic_store(&g_counted, 0);
    atomic_store(&g_armed, 1);
    report("armed\n", 6);
}

// Only calls that are safe in a signal handler: open, read, close, write.
static void on_arm_signal(int signal_number) {
    (void)signal_number;
    const int saved = errno;
    if (g_nth_path[0] != '\0') {
        char      text[32] = {0};
        const int fd       = open(g_nth_path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = read(fd, text, sizeof text - 1);
            (void)n;
            close(fd);
        }
        atomic_store(&g_nth, parse_number(text));
    }
    arm();
    errno = saved;
}

// ---- which allocations count ----

static int thread_matches(void) {
    const unsigned generation = atomic_load_explicit(&g_name_generation, memory_order_acquire);
    if (t_generation != generation) {
        char name[16] = {0};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        t_matches    = strcmp(name, g_thread) == 0;
        t_generation = generation;
    }
    return t_matches;
}

struct code_range {
    uintptr_t begin;
    uintptr_t end;
};
static struct code_range g_skipped_code[16];
static atomic_size_t     g_skipped_count;

static int note_skipped_code(struct dl_phdr_info * info, size_t size, void * data) {
    (void)size;
    (void)data;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, g_skip_library) == NULL) {
        return 0;
    }
    size_t count = 0;
    for (int i = 0; i < info->dlpi_phnum && count < 16; ++i) {
        const ElfW(Phdr) * header = &info->dlpi_phdr[i];
        if (header->p_type == PT_LOAD && (header->p_flags & PF_X) != 0) {
            g_skipped_code[count].begin = info->dlpi_addr + header->p_vaddr;
            g_skipped_code[count].end   = g_skipped_code[count].begin + header->p_memsz;
            ++count;
        }
    }
    atomic_store_explicit(&g_skipped_count, count, memory_order_release);
    return 1;
}

static int stack_in_skipped_library(void ** frames, int depth) {
    if (g_skip_library[0] == '\0') {
        return 0;
    }
    if (atomic_load_explicit(&g_skipped_count, memory_order_acquire) == 0) {
        dl_iterate_phdr(note_skipped_code, NULL);  // until the library is loaded
    }
    const size_t count = atomic_load_explicit(&g_skipped_count, memory_order_acquire);
    for (int i = 0; i < depth; ++i) {
        const uintptr_t address = (uintptr_t)frames[i];
        for (size_t k = 0; k < count; ++k) {
            if (address >= g_skipped_code[k].begin && address < g_skipped_code[k].end) {
                return 1;
            }
        }
    }
    return 0;
}

// Whether this allocation is the one to refuse; counts it when it counts.
static int refuse(size_t size) {
    if (g_thread[0] == '\0' || t_inside || !atomic_load_explicit(&g_armed, memory_order_acquire) ||
        !thread_matches()) {
        return 0;
    }
    t_inside = 1;
    void *    frames[64];
    const int depth = backtrace(frames, 64);
    int       fail  = 0;
    if (!stack_in_skipped_library(frames, depth)) {
        const unsigned long n = atomic_fetch_add(&g_counted, 1) + 1;
        if (g_count_fd >= 0) {
            char   line[24];
            size_t at = put_number(line, n);
            while (at < sizeof line - 1) {
                line[at++] = ' ';
            }
            line[at++]      = '\n';
            ssize_t ignored = pwrite(g_count_fd, line, at, 0);
            (void)ignored;
        }
        if (n == atomic_load(&g_nth)) {
            char   line[96] = "failed ";
            size_t at       = 7;
            at += put_number(line + at, n);
            memcpy(line + at, " size ", 6);
            at += 6;
            at += put_number(line + at, size);
            line[at++] = '\n';
            report(line, at);
            if (g_backtrace && g_report_fd >= 0) {
                backtrace_symbols_fd(frames, depth, g_report_fd);
            }
            fail = 1;
        }
    }
    t_inside = 0;
    return fail;
}

__attribute__((constructor)) static void start(void) {
    resolve();
    const char * thread = getenv("ZORVIK_FAIL_ALLOC_THREAD");
    if (thread == NULL || thread[0] == '\0') {
        return;
    }
    t_inside = 1;
    strncpy(g_thread, thread, sizeof g_thread - 1);
    atomic_store(&g_nth, parse_number(getenv("ZORVIK_FAIL_ALLOC_NTH")));
    const char * nth_path = getenv("ZORVIK_FAIL_ALLOC_NTH_FILE");
    if (nth_path != NULL) {
        strncpy(g_nth_path, nth_path, sizeof g_nth_path - 1);
    }
    g_backtrace = parse_number(getenv("ZORVIK_FAIL_ALLOC_BACKTRACE")) != 0;
    const char * skip = getenv("ZORVIK_FAIL_ALLOC_SKIP_LIBRARY");
    strncpy(g_skip_library, skip != NULL ? skip : "libonnxruntime", sizeof g_skip_library - 1);
    const char * report_path = getenv("ZORVIK_FAIL_ALLOC_REPORT");
    if (report_path != NULL && report_path[0] != '\0') {
        g_report_fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const char * count_path = getenv("ZORVIK_FAIL_ALLOC_COUNT");
    if (count_path != NULL && count_path[0] != '\0') {
        g_count_fd = open(count_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    // The first backtrace loads the unwinder, which allocates: done here, before anything is counted.
    void * frames[4];
    (void)backtrace(frames, 4);
    t_inside = 0;
    const unsigned long arm_signal = parse_number(getenv("ZORVIK_FAIL_ALLOC_ARM_SIGNAL"));
    if (arm_signal == 0) {
        arm();
        return;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_arm_signal;
    action.sa_flags   = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction((int)arm_signal, &action, NULL);
}

// ---- the interposed functions ----

EXPORT int pthread_setname_np(pthread_t thread, const char * name) {
    resolve();
    const int result = real_setname(thread, name);
    atomic_fetch_add_explicit(&g_name_generation, 1, memory_order_release);
    return result;
}

EXPORT void * malloc(size_t size) {
    if (resolving) {
        return bootstrap_alloc(size);
    }
    resolve();
    if (refuse(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return real_malloc(size);
}

EXPORT void * calloc(size_t count, size_t size) {
    if (resolving) {
        return bootstrap_alloc(count * size);  // the buffer is static: zero already
    }
    resolve();
    if (refuse(count * size)) {
        errno = ENOMEM;
        return NULL;
    }
    return real_calloc(count, size);
}

EXPORT void * realloc(void * block, size_t size) {
    if (resolving) {
        return bootstrap_alloc(size);
    }
    resolve();
    if (block != NULL && from_bootstrap(block)) {
        void * moved = malloc(size);
        if (moved != NULL) {
            const size_t old = bootstrap_size(block);
            memcpy(moved, block, old < size ? old : size);
        }
        return moved;
    }
    if (size != 0 && refuse(size)) {  // realloc to 0 frees
        errno = ENOMEM;
        return NULL;
    }
    return real_realloc(block, size);
}

EXPORT void * reallocarray(void * block, size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(block, total);
}

EXPORT void free(void * block) {
    if (block == NULL || from_bootstrap(block)) {
        return;
    }
    resolve();
    real_free(block);
}

EXPORT void * aligned_alloc(size_t alignment, size_t size) {
    resolve();
    if (refuse(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return real_aligned_alloc(alignment, size);
}

EXPORT int posix_memalign(void ** out, size_t alignment, size_t size) {
    resolve();
    if (refuse(size)) {
        return ENOMEM;
    }
    return real_posix_memalign(out, alignment, size);
}

EXPORT void * memalign(size_t alignment, size_t size) {
    resolve();
    if (refuse(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return real_memalign(alignment, size);
}

EXPORT void * valloc(size_t size) {
    resolve();
    if (refuse(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return real_valloc(size);
}

EXPORT void * pvalloc(size_t size) {
    resolve();
    if (refuse(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return real_pvalloc(size);
}

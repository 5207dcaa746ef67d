/* Timed O_DIRECT reads of a block device for the guest's benchmark:
 *   dread seq DEV COUNT      COUNT sequential 1 MiB reads from offset 0; prints MB/s
 *   dread rand DEV COUNT     COUNT random 4 KiB reads at queue depth 1 within the
 *                            first 64 MiB; prints the median latency in microseconds
 * Built statically so the guest needs no library for it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "seq") != 0 && strcmp(argv[1], "rand") != 0)) {
        fprintf(stderr, "usage: dread seq|rand DEV COUNT\n");
        return 2;
    }
    int count = atoi(argv[3]);
    if (count <= 0 || count > 100000) {
        fprintf(stderr, "dread: bad count %s\n", argv[3]);
        return 2;
    }
    int fd = open(argv[2], O_RDONLY | O_DIRECT);
    if (fd < 0) {
        perror(argv[2]);
        return 1;
    }
    const size_t big = 1 << 20, small = 4096;
    void *buf;
    if (posix_memalign(&buf, 4096, big) != 0) return 1;
    if (argv[1][0] == 's') {
        double t0 = now_us();
        for (int i = 0; i < count; i++) {
            if (pread(fd, buf, big, (off_t)i * big) != (ssize_t)big) {
                perror("pread");
                return 1;
            }
        }
        double us = now_us() - t0;
        printf("%.1f\n", count * (double)big / us); /* bytes per microsecond = MB/s */
    } else {
        double *lat = calloc(count, sizeof *lat);
        if (!lat) return 1;
        unsigned seed = 12345;
        for (int i = 0; i < count; i++) {
            seed = seed * 1103515245u + 12345u;
            off_t off = (off_t)((seed >> 8) % ((64u << 20) / small)) * small;
            double t0 = now_us();
            if (pread(fd, buf, small, off) != (ssize_t)small) {
                perror("pread");
                return 1;
            }
            lat[i] = now_us() - t0;
        }
        qsort(lat, count, sizeof *lat, cmp_double);
        printf("%.0f\n", lat[count / 2]);
        free(lat);
    }
    free(buf);
    close(fd);
    return 0;
}

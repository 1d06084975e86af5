/*
 * Shared by the command-line fuzz harnesses: fuzz input turned into a command line, and the check
 * that stops a run on a broken invariant.
 */
#ifndef FUZZ_COMMAND_LINE_H
#define FUZZ_COMMAND_LINE_H

#include <kestrum/kestrum_venc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

/* Aborts the run, so libFuzzer keeps the input and the replay test fails on it. */
#define FUZZ_CHECK(condition)                                                                 \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

/* Argument 0 is the program name, then one argument for each NUL-separated piece of the input.
 * Every command line owns its own copy of the text. */
class CommandLine {
public:
    CommandLine(const char *program, const uint8_t *data, size_t size) {
        add(program, program + strlen(program));
        const char *text = reinterpret_cast<const char *>(data);
        size_t start = 0;
        for (size_t i = 0; i <= size; i++) {
            if (i == size || text[i] == '\0') {
                if (i > start || i < size) add(text + start, text + i);
                start = i + 1;
            }
        }
        finish();
    }

    CommandLine(std::initializer_list<const char *> words) {
        for (const char *word : words) add(word, word + strlen(word));
        finish();
    }

    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

    /* Turns every letter into '!', an option no program knows. A parser that still points into this
     * command line (getopt not reset in the middle of a group of letters such as -xw) then reads an
     * unknown option in its next parse, and that parse's check fails. Freeing alone would not show
     * it: glibc's getopt is not instrumented, and the allocator reuses a freed block's first bytes. */
    void blot() {
        for (std::vector<char> &word : words_) std::fill(word.begin(), word.end() - 1, '!');
    }

    /* Whether text points into one of the arguments, as an option's value does. */
    bool holds(const char *text) const {
        for (const std::vector<char> &word : words_) {
            if (text >= word.data() && text < word.data() + word.size()) return true;
        }
        return false;
    }

private:
    void add(const char *begin, const char *end) {
        std::vector<char> word(begin, end);
        word.push_back('\0');
        words_.push_back(std::move(word));
    }

    /* getopt may reorder the pointers, never the text. */
    void finish() {
        for (std::vector<char> &word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }

    std::vector<std::vector<char>> words_;
    std::vector<char *> pointers_;
};

/* The reported codec name always belongs to the codec that is set. */
inline bool codec_name_fits(int32_t codec_type, const char *codec_name) {
    switch (codec_type) {
        case CODEC_H264:
            return strcmp(codec_name, "H264") == 0;
        case CODEC_H265:
            return strcmp(codec_name, "H265") == 0;
        case CODEC_MJPEG:
            return strcmp(codec_name, "MJPEG") == 0;
        default:
            return false;
    }
}

#endif

#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Catches what the tool writes to standard output (descriptor 1) while it lives, so
// that a test can look at the lines.
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        char path[] = "/tmp/otaflash-stdout-XXXXXX";
        file_ = ::mkstemp(path);
        ::unlink(path);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_, STDOUT_FILENO);
    }

    ~StdoutCapture() {
        restore();
        ::close(file_);
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and gives the lines written, without their line feeds.
    std::vector<std::string> lines() {
        restore();
        std::string text;
        char buffer[4096];
        ssize_t n;
        ::lseek(file_, 0, SEEK_SET);
        while ((n = ::read(file_, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        std::vector<std::string> result;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            result.push_back(text.substr(start, end - start));
        if (start < text.size()) result.push_back(text.substr(start) + "<no line feed>");
        return result;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    int file_ = -1;
    int saved_ = -1;
};

// Where pexlor-host puts a result: standard output, or the --out file, which
// only a whole result replaces.
#pragma once

#include <cstddef>
#include <string>

class ResultSink {
public:
    // An empty path is standard output.
    explicit ResultSink(std::string path);
    // A result never finished leaves the file as it was.
    ~ResultSink();
    ResultSink(const ResultSink&) = delete;
    ResultSink& operator=(const ResultSink&) = delete;

    // Opens what the result will be written to: a temporary file beside a
    // regular (or new) file, else the target itself. Called before the
    // export, so a place that cannot be written fails before the token
    // does any work. Reports on standard error and gives false on failure.
    bool prepare();

    // Writes the result and puts the file in place. A result that is not
    // exportSucceeded goes to standard output still, but leaves the file
    // as it was. Reports on standard error and gives false when the write fails.
    bool finish(bool exportSucceeded, const char* bytes, size_t length);
    bool finish(bool exportSucceeded, const std::string& text);
    bool finishText(bool exportSucceeded, const char* text);

private:
    bool fail(const std::string& reason);
    void discard();

    std::string path_;
    std::string target_;    // path_, a link followed
    std::string temporary_; // empty when the target is written directly
    int descriptor_ = -1;
    bool prepared_ = false;
};

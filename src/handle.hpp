// A handle of the layer that is closed when it goes out of scope.
#pragma once

#include "dos/dos.hpp"

// That close is for the ways out after a failure and its result is
// ignored; a file that was written is closed with close(), which reports.
class handle {
public:
    explicit handle(int h) : h_(h) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() {
        if (h_ >= 0) (void)dos::close(h_);
    }
    explicit operator bool() const { return h_ >= 0; }
    int get() const { return h_; }
    int release() {
        int h = h_;
        h_ = -1;
        return h;
    }
    void reset(int h) {
        if (h_ >= 0) (void)dos::close(h_);
        h_ = h;
    }
    int close() {
        int r = dos::close(h_);
        h_ = -1;
        return r;
    }

private:
    int h_;
};

// Runs line-mode retrieval (state 312 with the MIME parser, then 313) on
// bytes given as the server's answer, without a socket: the bytes are put
// into the channel's receive ring as they would arrive, and the states are
// stepped directly. Shared by the fuzz target and the random-message test.
//
// Every run saves into a directory tree of its own:
//     root/mail/msg.eml        the message file
//     root/att/                the attachment directory, with two planted links:
//     root/att/link.txt   ->   ../outside.txt
//     root/att/up         ->   ..
//     root/outside.txt         must keep its content
// check() reports anything else found in the tree.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/driver.h"
#include "engine/transport.h"
#include "frame/channel.h"
#include "platform/platform.h"
#include "zem32.h"

namespace zemfuzz {

enum Option : unsigned {
    decodeAttachments = 1,
    numberSavedFiles = 2,
    omitSavedNotes = 4,
    endLine = 8,   // the answer ends with the end line; otherwise the server just stops
    byteByByte = 16,   // the answer arrives one byte at a time, a step for each
};

class RetrieveHarness {
public:
    std::string root, attach, mail, outside;

    RetrieveHarness()
    {
        // a memory file system where there is one: thousands of runs write files
        struct stat shm {};
        bool memory = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0;
        char pattern[32];
        snprintf(pattern, sizeof pattern, "%s/zemfuzz.XXXXXX", memory ? "/dev/shm" : "/tmp");
        if (mkdtemp(pattern) == nullptr)
            abort();
        root = pattern;
        attach = root + "/att";
        mail = root + "/mail";
        outside = root + "/outside.txt";
        mkdir(attach.c_str(), 0755);
        mkdir(mail.c_str(), 0755);
        writeText(outside, "keep");
        if (symlink("../outside.txt", (attach + "/link.txt").c_str()) != 0 || symlink("..", (attach + "/up").c_str()) != 0)
            abort();
        zemRelease();
        if (zemAttach(1) != 1)
            abort();
        saved_ = zem::timing;
        zem::timing.pop3ReplyWait = 0;   // nothing arrives but what is in the ring
        zem::timing.stepInterval = 0;
        zem::timing.replyTimeout = 60000;
        for (auto entry : zem::pop3RetrieveStates()) {
            if (entry.number == 312)
                lineCopy_ = entry.handler;
            if (entry.number == 313)
                close_ = entry.handler;
        }
        if (lineCopy_ == nullptr || close_ == nullptr)
            abort();
    }

    ~RetrieveHarness()
    {
        zemRelease();
        zem::timing = saved_;
        removeTree(root);
    }

    RetrieveHarness(const RetrieveHarness&) = delete;
    RetrieveHarness& operator=(const RetrieveHarness&) = delete;

    // One retrieval of the bytes as the answer that follows "+OK".
    void run(const uint8_t* data, size_t size, unsigned options)
    {
        zem::ChannelContext* ctx = zem::channelFor(0);
        ctx->io.protocolKind = zem::protocolPop3;
        zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
        zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, (options & decodeAttachments) != 0);
        zemIntegerParam(0, ZEM_NUMBER_SAVED_FILES, (options & numberSavedFiles) != 0);
        zemIntegerParam(0, ZEM_OMIT_SAVED_NOTES, (options & omitSavedNotes) != 0);
        if (zemGetEmailFile(0, 1, "msg.eml", mail.c_str(), attach.c_str()) != 0)
            abort();
        // what state 310 does, without sending RETR
        ctx->retrieval.messageFileHandle = zem::plat::fileCreate(ctx->retrieval.mailFilePath);
        if (ctx->retrieval.messageFileHandle <= 0)
            abort();
        ctx->pop3.statusPending = 1;
        ctx->pop3.pieceContinues = 0;
        ctx->io.ringRead = ctx->io.ringWrite = 0;
        ctx->run.nextState = 312;

        std::string stream = "+OK\r\n";
        stream.append(reinterpret_cast<const char*>(data), size);
        if ((options & endLine) != 0)
            stream += "\r\n.\r\n";
        size_t fed = 0;
        int held = (options & byteByByte) != 0 ? 1 : zem::ringSize - 1;
        for (long steps = 0; steps < 100000000; ++steps) {
            while (fed < stream.size() && zem::ringHeld(ctx) < held) {
                ctx->io.receiveRing[ctx->io.ringWrite] = stream[fed++];
                ctx->io.ringWrite = (ctx->io.ringWrite + 1) % zem::ringSize;
            }
            if (fed == stream.size() && zem::ringHeld(ctx) == 0)
                break;   // nothing more will come
            ctx->run.state = 312;
            if (lineCopy_(ctx, zem::plat::tickCount()) < 0 || ctx->run.nextState != 312)
                break;
        }
        if (ctx->run.nextState == 313) {
            ctx->run.state = 313;
            close_(ctx, zem::plat::tickCount());
        } else {
            // cut off: the application closes the channel
            zemClose(0);
        }
        handlesLeftOpen_ = ctx->run.fileHandle != 0 || ctx->retrieval.messageFileHandle != 0;
        listLength_ = strnlen(ctx->retrieval.savedAttachments, sizeof ctx->retrieval.savedAttachments);
    }

    // Empty when the tree holds only what it may hold, else what is wrong.
    std::string check() const
    {
        std::string problems;
        if (handlesLeftOpen_)
            problems += "a file was left open\n";
        if (listLength_ >= sizeof zem::ChannelContext::retrieval.savedAttachments)
            problems += "the list of names is not terminated\n";
        if (readText(outside) != "keep")
            problems += "outside.txt was changed\n";
        if (linkTarget(attach + "/link.txt") != "../outside.txt" || linkTarget(attach + "/up") != "..")
            problems += "a planted link was changed\n";
        for (const std::string& entry : list(root)) {
            struct stat st {};
            std::string path = root + "/" + entry;
            lstat(path.c_str(), &st);
            bool fine = (entry == "att" || entry == "mail") ? S_ISDIR(st.st_mode)
                        : entry == "outside.txt" || entry == "mail/msg.eml" ? S_ISREG(st.st_mode)
                        : entry == "att/link.txt" || entry == "att/up" ? S_ISLNK(st.st_mode)
                        : entry.rfind("att/", 0) == 0 ? S_ISREG(st.st_mode) && entry.find('/', 4) == std::string::npos
                                                      : false;
            if (!fine)
                problems += "unexpected: " + entry + "\n";
        }
        return problems;
    }

    // The files of the last run: the message file, then each attachment
    // file by name (the planted links left out).
    std::string snapshot() const
    {
        std::string out = readText(mail + "/msg.eml");
        std::vector<std::string> names = entries(attach);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            if (name != "link.txt" && name != "up")
                out += "\n== " + name + "\n" + readText(attach + "/" + name);
        return out;
    }

    // Removes the attachment files of the last run; the links stay.
    void clearAttachments()
    {
        for (const std::string& name : entries(attach)) {
            if (name == "link.txt" || name == "up")
                continue;
            std::string path = attach + "/" + name;
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(path);
            else
                unlink(path.c_str());
        }
    }

private:
    zem::TimingTable saved_{};
    zem::StateHandler lineCopy_ = nullptr;
    zem::StateHandler close_ = nullptr;
    bool handlesLeftOpen_ = false;
    size_t listLength_ = 0;

    static std::vector<std::string> entries(const std::string& dir)
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr)
            return out;
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.emplace_back(e->d_name);
        }
        closedir(d);
        return out;
    }

    // every entry below dir, relative to it; links are not followed
    static std::vector<std::string> list(const std::string& dir, const std::string& prefix = "")
    {
        std::vector<std::string> out;
        for (const std::string& name : entries(dir)) {
            std::string rel = prefix + name;
            out.push_back(rel);
            struct stat st {};
            std::string path = dir + "/" + name;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                for (const std::string& sub : list(path, rel + "/"))
                    out.push_back(sub);
        }
        return out;
    }

    static void removeTree(const std::string& dir)
    {
        for (const std::string& name : entries(dir)) {
            std::string path = dir + "/" + name;
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(path);
            else
                unlink(path.c_str());
        }
        rmdir(dir.c_str());
    }

    static std::string linkTarget(const std::string& path)
    {
        char buf[256];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }

    static std::string readText(const std::string& path)
    {
        std::string out;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr)
            return out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }

    static void writeText(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr)
            abort();
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

} // namespace zemfuzz

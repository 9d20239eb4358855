#include "platform/WavFileSource.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <streambuf>

namespace tilo {

// The bytes a stream has delivered and the reader has not taken yet, as a stream buffer
// the reader reads through. Reading past what is there is no end: it marks the buffer
// starved, so that a header cut short by the bytes so far is told from a bad one.
class TWavFileSource::TStreamBuffer : public std::streambuf {
public:
    void Append(const char* Bytes, std::size_t Count) {
        const std::size_t at = Position();
        // What the reader took is dropped now and then, never while a header is read.
        if (at >= 65536 && !FKeep) {
            FData.erase(0, at);
            FData.append(Bytes, Count);
            Expose(0);
            return;
        }
        FData.append(Bytes, Count);
        Expose(at);
    }
    std::size_t Unread() const { return FData.size() - Position(); }
    std::size_t Size() const { return FData.size(); }
    // Back to the first byte, for another try at the header.
    void Restart() {
        FStarved = false;
        Expose(0);
    }
    bool Starved() const { return FStarved; }
    // While set, the bytes read stay (the header is read again from the first).
    void Keep(bool Value) { FKeep = Value; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        FStarved = true;
        return traits_type::eof();
    }

private:
    std::size_t Position() const { return eback() ? std::size_t(gptr() - eback()) : 0; }
    void Expose(std::size_t At) { setg(FData.data(), FData.data() + At, FData.data() + FData.size()); }
    std::string FData;
    bool FStarved = false;
    bool FKeep = true;
};

namespace {

// ENOENT for a file that is not there, EINVAL for one that is there but unusable.
TAudioError FileError(const std::string& FileName, const std::string& What) {
    struct stat st {};
    return TAudioError{::stat(FileName.c_str(), &st) == 0 ? EINVAL : ENOENT, What};
}

}  // namespace

TWavFileSource::TWavFileSource(std::string FileName, bool Paced) : FFileName(std::move(FileName)), FPaced(Paced) {}

TWavFileSource::~TWavFileSource() {
    if (FFd >= 0) ::close(FFd);
}

TAudioError TWavFileSource::QueryFormat(int32_t SampleRate) {
    // Only the rate is checked here; a file that cannot be read is Open's error. A
    // stream's rate is checked when its header arrives: its bytes are read once.
    struct stat st {};
    if (::stat(FFileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
    try {
        TWavReader reader(FFileName, true);
        if (reader.SampleRate() != SampleRate)
            return TAudioError{EINVAL, "the file has " + std::to_string(reader.SampleRate()) +
                                           " samples per second, not " + std::to_string(SampleRate)};
    } catch (const EWavFile&) {
    }
    return {};
}

TAudioError TWavFileSource::Open(int32_t SampleRate, int32_t PeriodFrames) {
    if (FReader || FIsStream) Close();
    if (SampleRate <= 0 || PeriodFrames <= 0) return TAudioError{EINVAL, "invalid sample rate or period"};
    FRate = SampleRate;
    FPeriod = PeriodFrames;
    FStarted = false;
    FFailed = false;
    FWarned = false;
    // Opened without waiting: a pipe has no writer yet, perhaps never.
    const int fd = ::open(FFileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            ::close(fd);
            return TAudioError{EISDIR, "WAV file \"" + FFileName + "\": a folder, not a file"};
        }
        if (known && !S_ISREG(st.st_mode)) return OpenStream(fd);
        ::close(fd);
    }
    try {
        auto reader = std::make_unique<TWavReader>(FFileName, true);
        if (reader->SampleRate() != SampleRate)
            return TAudioError{EINVAL, "the file has " + std::to_string(reader->SampleRate()) +
                                           " samples per second, not " + std::to_string(SampleRate)};
        FReader = std::move(reader);
    } catch (const EWavFile& e) {
        return FileError(FFileName, e.what());
    }
    FFd = FPaced ? ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)
                 : ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // stays readable
    if (FFd < 0) {
        const int err = errno;
        FReader.reset();
        return TAudioError{err, std::string("cannot create the wake-up descriptor: ") + std::strerror(err)};
    }
    return {};
}

TAudioError TWavFileSource::OpenStream(int Fd) {
    FFd = Fd;
    FIsStream = true;
    FStreamEnded = false;
    FBuffer = std::make_unique<TStreamBuffer>();
    FStreamIn.reset();
    return {};
}

TAudioError TWavFileSource::Start() {
    if (FIsStream) {
        if (FFd < 0) return TAudioError{EBADF, "the file is not open"};
        FStarted = true;
        return {};
    }
    if (!FReader) return TAudioError{EBADF, "the file is not open"};
    if (FPaced) {
        const int64_t ns = int64_t{FPeriod} * 1000000000 / FRate;
        itimerspec its{};
        its.it_interval.tv_sec = ns / 1000000000;
        its.it_interval.tv_nsec = ns % 1000000000;
        its.it_value = its.it_interval;
        if (::timerfd_settime(FFd, 0, &its, nullptr) < 0)
            return TAudioError{errno, std::string("cannot start the pacing timer: ") + std::strerror(errno)};
    }
    // A restart goes on from where the file stopped, as a sound card goes on with new sound.
    FStartTime = std::chrono::steady_clock::now() -
                 std::chrono::nanoseconds(int64_t(FReader->Position()) * 1000000000 / FRate);
    FStarted = true;
    return {};
}

TAudioError TWavFileSource::Reset() {
    if (!FReader && !FIsStream) return TAudioError{EBADF, "the file is not open"};
    FStarted = false;
    if (FIsStream) return {};
    if (FPaced) {
        itimerspec its{};
        ::timerfd_settime(FFd, 0, &its, nullptr);
    }
    return {};
}

TAudioError TWavFileSource::Close() {
    if (!FReader && !FIsStream) return TAudioError{EBADF, "the file is not open"};
    FReader.reset();
    FStreamIn.reset();
    FBuffer.reset();
    FIsStream = false;
    FStreamEnded = false;
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
    FStarted = false;
    return {};
}

std::vector<pollfd> TWavFileSource::PollDescriptors() {
    if (FFd < 0) return {};
    return {pollfd{FFd, POLLIN, 0}};
}

short TWavFileSource::PollEvents(std::span<pollfd> Fds) {
    // A pipe whose writer has gone has its end to read.
    short events = TAudioSource::PollEvents(Fds);
    if (FIsStream && (events & POLLHUP)) events = static_cast<short>(events | POLLIN);
    return events;
}

TAudioError TWavFileSource::Fetch(std::size_t Want) {
    char chunk[16384];
    while (!FStreamEnded && FBuffer->Unread() < Want) {
        const ssize_t n = ::read(FFd, chunk, std::min(sizeof chunk, Want - FBuffer->Unread()));
        if (n > 0) {
            FBuffer->Append(chunk, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};  // the writer is there, nothing yet
        if (n < 0) return TAudioError{errno, "WAV file \"" + FFileName + "\": read error (" + std::strerror(errno) + ")"};
        // Nothing and no writer: the end once a writer came and went (the pipe hangs
        // up), else no writer yet.
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) FStreamEnded = true;
        return {};
    }
    return {};
}

int64_t TWavFileSource::StreamFailure(TAudioError& Err, TAudioError Failure) {
    FFailed = true;
    Err = std::move(Failure);
    return -1;
}

int64_t TWavFileSource::ReadStream(int16_t* Dest, std::size_t Count, TAudioError& Err) {
    if (FFailed) return StreamFailure(Err, TAudioError{EIO, "WAV file \"" + FFileName + "\": the stream failed"});
    if (!FReader) {
        // The header from the first byte each time, until the bytes so far hold it.
        if (TAudioError e = Fetch(FBuffer->Size() + 4096)) return StreamFailure(Err, e);
        FBuffer->Restart();
        auto in = std::make_unique<std::istream>(FBuffer.get());
        try {
            FReader = std::make_unique<TWavReader>(*in, FFileName, true);
        } catch (const EWavFile& e) {
            if (!FBuffer->Starved() || FStreamEnded) return StreamFailure(Err, TAudioError{EINVAL, e.what()});
            if (FBuffer->Size() > MaxStreamHeader)
                return StreamFailure(Err, TAudioError{EINVAL, "WAV file \"" + FFileName + "\": no data chunk in its first " +
                                                                   std::to_string(MaxStreamHeader) + " bytes"});
            return 0;
        }
        FStreamIn = std::move(in);
        FBuffer->Keep(false);
        if (FReader->SampleRate() != FRate)
            return StreamFailure(Err, TAudioError{EINVAL, "WAV file \"" + FFileName + "\": the stream has " +
                                                               std::to_string(FReader->SampleRate()) +
                                                               " samples per second, not " + std::to_string(FRate)});
    }
    if (TAudioError e = Fetch(Count * 2)) return StreamFailure(Err, e);
    // Only what is there, so that the reader meets the stream's end only at its end.
    const std::size_t ready = FStreamEnded ? Count : std::min(Count, FBuffer->Unread() / 2);
    if (ready == 0) return 0;
    try {
        return int64_t(FReader->Read(Dest, ready));
    } catch (const EWavFile& e) {
        return StreamFailure(Err, TAudioError{EIO, e.what()});
    }
}

int64_t TWavFileSource::Read(int16_t* Dest, std::size_t Count, TAudioError& Err) {
    if (FIsStream && FStarted) return ReadStream(Dest, Count, Err);
    if (!FReader || !FStarted) {
        Err = TAudioError{EBADF, "the file is not started"};
        return -1;
    }
    if (FPaced) {
        uint64_t ticks = 0;
        while (::read(FFd, &ticks, sizeof ticks) > 0) {
        }
        const auto elapsed = std::chrono::steady_clock::now() - FStartTime;
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const int64_t due = ns / 1000000000 * FRate + ns % 1000000000 * FRate / 1000000000;
        const int64_t ready = due - int64_t(FReader->Position());
        if (ready <= 0) return 0;
        if (int64_t(Count) > ready) Count = std::size_t(ready);
    }
    try {
        return int64_t(FReader->Read(Dest, Count));
    } catch (const EWavFile& e) {
        FFailed = true;
        Err = TAudioError{EIO, e.what()};
        return -1;
    }
}

std::string TWavFileSource::TakeWarning() {
    if (!FReader || FWarned || !FReader->Truncated()) return {};
    FWarned = true;
    return "WAV file \"" + FFileName + "\": the data ends after " + std::to_string(FReader->SampleCount()) + " of " +
           std::to_string(FReader->DeclaredCount()) + " samples; played as far as it goes";
}

bool TWavFileSource::AtEnd() const {
    if (FIsStream && FFailed) return true;
    return FReader && (FFailed || FReader->Position() >= FReader->SampleCount());
}

}  // namespace tilo

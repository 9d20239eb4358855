// A WAV file as the audio input, in place of a sound card. Paced, it releases samples at
// the file's rate from the moment of Start, with a timer descriptor waking the owner
// about once per period; unpaced, every sample is ready at once and its descriptor is
// always readable. The file must be 16-bit PCM mono at the requested rate: a missing or
// foreign file is an error value, never a crash. A file whose data ends before its
// header says plays as far as it goes, with a warning (TakeWarning) once that is known.
//
// A named pipe (or another file that is no regular file and no folder) is read as a
// stream, in one pass through one open, as a writer into it sends it: opened without
// waiting for a writer, its own descriptor wakes the owner, and the header is taken
// from the first bytes that arrive (its rate checked then), the samples from the rest.
// Nothing is read twice and nothing waits: until a writer comes a read delivers nothing,
// and the writer's end is the end of the recording. The writer sets the pace; the
// pacing asked for applies to regular files.
#pragma once

#include <chrono>
#include <istream>
#include <memory>

#include "platform/AudioSource.h"
#include "platform/WavFile.h"

namespace tilo {

class TWavFileSource : public TAudioSource {
public:
    TWavFileSource(std::string FileName, bool Paced);
    ~TWavFileSource() override;
    TWavFileSource(const TWavFileSource&) = delete;
    TWavFileSource& operator=(const TWavFileSource&) = delete;

    int32_t DeviceCount() override { return 1; }
    TAudioError QueryFormat(int32_t SampleRate) override;
    TAudioError Open(int32_t SampleRate, int32_t PeriodFrames) override;
    TAudioError Start() override;
    TAudioError Reset() override;
    TAudioError Close() override;
    std::vector<pollfd> PollDescriptors() override;
    short PollEvents(std::span<pollfd> Fds) override;
    int64_t Read(int16_t* Dest, std::size_t Count, TAudioError& Err) override;
    bool AtEnd() const override;
    bool Finite() const override { return true; }
    std::string TakeWarning() override;
    std::string Name() const override { return "audio file \"" + FFileName + "\""; }

    // Bytes a stream's header may take before its data chunk (unknown chunks included).
    static constexpr std::size_t MaxStreamHeader = std::size_t{1} << 20;

private:
    class TStreamBuffer;
    TAudioError OpenStream(int Fd);
    // Takes what the pipe holds now, up to Want bytes buffered; notes its writer's end.
    TAudioError Fetch(std::size_t Want);
    int64_t ReadStream(int16_t* Dest, std::size_t Count, TAudioError& Err);
    int64_t StreamFailure(TAudioError& Err, TAudioError Failure);

    std::string FFileName;
    bool FPaced;
    std::unique_ptr<TWavReader> FReader;
    int FFd = -1;  // timerfd (paced) or eventfd (unpaced); -1 while closed
    int32_t FRate = 0;
    int32_t FPeriod = 0;
    bool FStarted = false;
    bool FFailed = false;
    bool FWarned = false;  // the truncation was reported
    std::chrono::steady_clock::time_point FStartTime;
    // A stream: FFd is the pipe; its bytes wait in FBuffer until the reader takes them.
    bool FIsStream = false;
    bool FStreamEnded = false;  // the writer has gone and every byte is buffered
    std::unique_ptr<TStreamBuffer> FBuffer;
    std::unique_ptr<std::istream> FStreamIn;
};

}  // namespace tilo

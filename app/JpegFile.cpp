// libjpeg calls error_exit on every fatal error and expects it not to return; ours
// longjmps back to the frame that started the operation. Nothing with a destructor
// lives between setjmp and the library calls, and every object the library allocated is
// released by jpeg_destroy_* after the jump.
#include "app/JpegFile.h"

#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/FileReplace.h"

namespace tilo {

namespace {

struct TJpegError {
    jpeg_error_mgr Manager;
    std::jmp_buf Return;
    char Message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr Info) {
    auto* err = reinterpret_cast<TJpegError*>(Info->err);
    (*Info->err->format_message)(Info, err->Message);
    std::longjmp(err->Return, 1);
}

// Warnings (corrupt data the library can go on with) are not failures.
void OutputMessage(j_common_ptr) {}

void InitError(TJpegError& Err) {
    jpeg_std_error(&Err.Manager);
    Err.Manager.error_exit = ErrorExit;
    Err.Manager.output_message = OutputMessage;
    Err.Message[0] = 0;
}

// Rows are prepared before the setjmp so that no C++ object is created after it.
bool Compress(const QImage& Rgb, std::FILE* Stream, std::string& Error) {
    TJpegError err;
    jpeg_compress_struct info;
    std::memset(&info, 0, sizeof info);
    InitError(err);
    info.err = &err.Manager;
    if (setjmp(err.Return)) {
        jpeg_destroy_compress(&info);
        Error = err.Message;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, Stream);
    info.image_width = JDIMENSION(Rgb.width());
    info.image_height = JDIMENSION(Rgb.height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(Rgb.constScanLine(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);  // flushes through the stream: a write error jumps back
    jpeg_destroy_compress(&info);
    return true;
}

std::string ErrnoText(int Code) { return std::strerror(Code); }

}  // namespace

bool WriteJpegStream(const QImage& Image, std::FILE* Stream, std::string& Error) {
    const QImage rgb = Image.convertToFormat(QImage::Format_RGB888);
    if (!Compress(rgb, Stream, Error)) return false;
    if (std::fflush(Stream) != 0 || std::ferror(Stream)) {
        Error = ErrnoText(errno ? errno : EIO);
        return false;
    }
    return true;
}

// Compressed into memory through the same stream writer, then the file is replaced whole:
// a failure of either leaves an older file of the name as it was.
bool WriteJpegFile(const QImage& Image, const std::string& Path, std::string& Error) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    if (!stream) {
        Error = ErrnoText(errno);
        return false;
    }
    const bool compressed = WriteJpegStream(Image, stream, Error);
    std::fclose(stream);
    const std::unique_ptr<char, decltype(&std::free)> bytes(buffer, &std::free);
    if (!compressed) return false;
    if (const int error = ReplaceWholeFile(Path, std::string_view(bytes.get(), size))) {
        Error = ErrnoText(error);
        return false;
    }
    return true;
}

namespace {

bool Decompress(std::FILE* Stream, QImage& Image, std::string& Error) {
    TJpegError err;
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof info);
    InitError(err);
    info.err = &err.Manager;
    QImage* out = &Image;
    if (setjmp(err.Return)) {
        jpeg_destroy_decompress(&info);
        Error = err.Message;
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, Stream);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The temporary ends before the next library call, so a jump never skips a destructor.
    *out = QImage(int(info.output_width), int(info.output_height), QImage::Format_RGB888);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->scanLine(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

bool ReadJpegFile(const std::string& Path, QImage& Image, std::string& Error) {
    std::FILE* stream = std::fopen(Path.c_str(), "rb");
    if (!stream) {
        Error = ErrnoText(errno);
        return false;
    }
    const bool ok = Decompress(stream, Image, Error);
    std::fclose(stream);
    return ok;
}

}  // namespace tilo

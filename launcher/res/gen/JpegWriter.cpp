/*
 * Encodes a QImage as JPEG bytes through libjpeg rather than Qt's writer, so that colour is kept
 * at full resolution. `encode` flattens the image into one packed RGB buffer, and `compress` feeds
 * it to libjpeg one row at a time into a memory buffer that libjpeg allocates. Any libjpeg error
 * jumps back to `compress`, which returns false. `encode` then returns an empty array and frees
 * the buffer in either case.
 */
#include "JpegWriter.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace {

// Holds libjpeg's error manager as the first member, so `onError` can cast the `info->err` pointer
// back to this struct and reach `jump`.
struct ErrorManager
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr info)
{
    // libjpeg's default would end the process; come back to encode() instead.
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Plain C data only between setjmp and longjmp, so nothing is left half-destroyed.
bool compress(const unsigned char* rgb, int width, int height, int quality, unsigned char** out,
              unsigned long* size)
{
    jpeg_compress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // jpeg_set_defaults picks smaller sampling factors for the chroma components; setting every
    // component to 1×1 keeps chroma at full resolution.
    for (int c = 0; c < info.num_components; ++c) {
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    // Makes libjpeg build Huffman tables for this image: a smaller file for an extra pass over the
    // data.
    info.optimize_coding = TRUE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // Rows are packed at `width * 3` bytes, so row y starts at y·width·3. The cast is needed
        // only because libjpeg's row pointer type is non-const.
        auto* row = const_cast<unsigned char*>(rgb + static_cast<size_t>(info.next_scanline) * width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

QByteArray JpegWriter::encode(const QImage& image, int quality)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // QImage pads each scanline to a multiple of 4 bytes, while `compress` expects packed rows.
    // For example, a 3-pixel row holds 9 bytes of colour in a 12-byte scanline, so each row's 9
    // bytes are copied on their own.
    std::vector<unsigned char> pixels(static_cast<size_t>(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y) {
        std::copy_n(rgb.constScanLine(y), static_cast<size_t>(rgb.width()) * 3,
                    pixels.begin() + static_cast<ptrdiff_t>(y) * rgb.width() * 3);
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool ok = compress(pixels.data(), rgb.width(), rgb.height(), quality, &out, &size);
    QByteArray bytes;
    if (ok) {
        bytes = QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
    }
    // Runs on failure too, in case libjpeg allocated before failing. When nothing was allocated,
    // `out` is still null and free does nothing.
    std::free(out);
    return bytes;
}

#pragma once

// Files of the kinds the viewer shows, made in memory by the test: images
// written by Qt, the few bytes Qt does not write (an animated GIF, an SVG,
// an EXIF orientation), a PDF of several pages and a WAV of a known length.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <vector>

namespace calcvault::testing {

inline const QColor kLeftColour(220, 30, 30);
inline const QColor kRightColour(30, 40, 210);

// A width x height picture, its left half kLeftColour, its right half
// kRightColour.
inline QImage halves(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, width / 2, height, kLeftColour);
    p.fillRect(width / 2, 0, width - width / 2, height, kRightColour);
    return image;
}

// `image` as Qt writes it in `format` ("png", "jpeg", "webp", ...); empty when
// Qt cannot.
inline QByteArray encoded(const QImage& image, const char* format, int quality = 95) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) return {};
    return out;
}

// A JPEG with an EXIF APP1 segment whose one tag is the orientation
// (1 to 8; 6: turn 90 degrees clockwise to show), put right after the start
// marker.
inline QByteArray jpeg_with_orientation(const QImage& image, std::uint16_t orientation) {
    const QByteArray jpeg = encoded(image, "jpeg");
    QByteArray exif;
    exif.append("\xFF\xE1", 2);
    exif.append("\x00\x22", 2);  // 34 bytes: this field and what follows
    exif.append("Exif\0\0", 6);
    exif.append("MM\x00\x2A\x00\x00\x00\x08", 8);        // big-endian TIFF, first IFD at 8
    exif.append("\x00\x01", 2);                          // one entry
    exif.append("\x01\x12\x00\x03\x00\x00\x00\x01", 8);  // Orientation, SHORT, 1 value
    exif.append(char(orientation >> 8)).append(char(orientation & 0xff)).append("\x00\x00", 2);
    exif.append("\x00\x00\x00\x00", 4);  // no next IFD
    return jpeg.left(2) + exif + jpeg.mid(2);
}

// A 1x1 GIF of two frames, 0.1 s each, looping: kLeftColour then
// kRightColour.
inline QByteArray two_frame_gif() {
    QByteArray g("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
    g.append(char(kLeftColour.red())).append(char(kLeftColour.green())).append(char(kLeftColour.blue()));
    g.append(char(kRightColour.red())).append(char(kRightColour.green())).append(char(kRightColour.blue()));
    g.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    // Each frame: a 0.1 s delay, the 1x1 image, LZW (code size 2) of
    // clear, the colour's index, end.
    for (const char* lzw : {"\x44\x01", "\x4C\x01"}) {
        g.append("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
        g.append("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        g.append("\x02\x02", 2).append(lzw, 2).append('\0');
    }
    g.append('\x3B');
    return g;
}

// An SVG of `width` x `height` in the two halves' colours.
inline QByteArray halves_svg(int width, int height) {
    return QStringLiteral(
               "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" "
               "height=\"%2\">"
               "<rect x=\"0\" y=\"0\" width=\"%3\" height=\"%2\" fill=\"%4\"/>"
               "<rect x=\"%3\" y=\"0\" width=\"%3\" height=\"%2\" fill=\"%5\"/></svg>\n")
        .arg(width)
        .arg(height)
        .arg(width / 2)
        .arg(kLeftColour.name(), kRightColour.name())
        .toUtf8();
}

// `image` with `number` written large in its middle, as a JPEG frame (even
// length, as an AVI chunk wants).
inline QByteArray numbered_frame(QImage image, int number, int quality = 85) {
    {
        QPainter p(&image);
        p.setPen(Qt::white);
        QFont font = p.font();
        font.setPixelSize(image.height() / 4);
        p.setFont(font);
        p.drawText(image.rect(), Qt::AlignCenter, QString::number(number));
    }
    QByteArray jpeg = encoded(image, "jpeg", quality);
    if (jpeg.size() % 2) jpeg.append('\0');
    return jpeg;
}

// An MJPEG AVI of `count` frames at 25 a second, cycling through `frames`
// (JPEGs of width x height), with the index players seek by.
inline void write_mjpeg_avi(std::ostream& f, const std::vector<QByteArray>& frames, int width, int height,
                            std::uint32_t count) {
    auto le32 = [&f](std::uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        f.write(b, 4);
    };
    auto tag = [&f](const char* c) { f.write(c, 4); };
    const auto w = std::uint32_t(width), h = std::uint32_t(height);
    std::uint64_t movi = 4;
    for (std::uint32_t i = 0; i < count; ++i) movi += std::uint64_t(frames[i % frames.size()].size()) + 8;
    const std::uint32_t strl = 4 + (8 + 56) + (8 + 40);
    const std::uint32_t hdrl = 4 + (8 + 56) + (8 + strl);
    tag("RIFF");
    le32(std::uint32_t(4 + (8 + hdrl) + (8 + movi) + (8 + 16ull * count)));
    tag("AVI ");
    tag("LIST");
    le32(hdrl);
    tag("hdrl");
    tag("avih");
    le32(56);
    // 40 ms a frame, the rate, padding, flags (has index), frames, initial,
    // streams, buffer, size, reserved.
    for (std::uint32_t v : {40000u, 5000000u, 0u, 0x10u, count, 0u, 1u, 1u << 20, w, h, 0u, 0u, 0u, 0u})
        le32(v);
    tag("LIST");
    le32(strl);
    tag("strl");
    tag("strh");
    le32(56);
    tag("vids");
    tag("MJPG");
    // Flags, priority and language, initial frames, scale, rate, start,
    // length, buffer, quality, sample size; then the frame's rectangle.
    for (std::uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, count, 1u << 20, 0xFFFFFFFFu, 0u}) le32(v);
    le32(0);
    le32(w | (h << 16));
    tag("strf");
    le32(40);
    for (std::uint32_t v : {40u, w, h}) le32(v);
    f.write("\x01\x00\x18\x00", 4);  // one plane, 24 bits
    tag("MJPG");
    for (std::uint32_t v : {w * h * 3, 0u, 0u, 0u, 0u}) le32(v);
    tag("LIST");
    le32(std::uint32_t(movi));
    tag("movi");
    std::vector<std::uint32_t> offsets;
    offsets.reserve(count);
    std::uint32_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        const QByteArray& frame = frames[i % frames.size()];
        offsets.push_back(at);
        tag("00dc");
        le32(std::uint32_t(frame.size()));
        f.write(frame.constData(), frame.size());
        at += std::uint32_t(frame.size()) + 8;
    }
    tag("idx1");
    le32(16 * count);
    for (std::uint32_t i = 0; i < count; ++i) {
        tag("00dc");
        le32(0x10);  // a key frame
        le32(offsets[i]);
        le32(std::uint32_t(frames[i % frames.size()].size()));
    }
}

// A small MJPEG AVI of `seconds` at 25 frames a second, 320 x 240, each
// second's frames numbered with it in the two halves' colours.
inline QByteArray small_avi(int seconds) {
    std::vector<QByteArray> frames;
    for (int s = 0; s < seconds; ++s) frames.push_back(numbered_frame(halves(320, 240), s));
    std::vector<QByteArray> each;  // 25 frames per second
    for (int s = 0; s < seconds; ++s)
        for (int k = 0; k < 25; ++k) each.push_back(frames[std::size_t(s)]);
    std::ostringstream out;
    write_mjpeg_avi(out, each, 320, 240, std::uint32_t(each.size()));
    const std::string bytes = out.str();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// A PDF of `pages` A4 pages, each with its number written on it.
inline QByteArray pdf_of_pages(int pages) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter p(&writer);
        for (int i = 1; i <= pages; ++i) {
            if (i > 1) writer.newPage();
            p.drawText(200, 400, QStringLiteral("page %1").arg(i));
        }
    }
    return out;
}

// A mono 16-bit PCM WAV of `seconds` at `rate` Hz: a 440 Hz tone.
inline QByteArray wav_tone(int seconds, int rate = 16000) {
    const std::uint32_t samples = std::uint32_t(seconds) * std::uint32_t(rate);
    const std::uint32_t data_bytes = samples * 2;
    QByteArray w;
    auto le32 = [&w](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) w.append(char((v >> (8 * i)) & 0xff));
    };
    auto le16 = [&w](std::uint16_t v) { w.append(char(v & 0xff)).append(char(v >> 8)); };
    w.append("RIFF");
    le32(36 + data_bytes);
    w.append("WAVEfmt ");
    le32(16);
    le16(1);  // PCM
    le16(1);  // mono
    le32(std::uint32_t(rate));
    le32(std::uint32_t(rate) * 2);
    le16(2);
    le16(16);
    w.append("data");
    le32(data_bytes);
    for (std::uint32_t i = 0; i < samples; ++i)
        le16(std::uint16_t(std::int16_t(8000 * std::sin(2 * M_PI * 440.0 * i / rate))));
    return w;
}

}  // namespace calcvault::testing

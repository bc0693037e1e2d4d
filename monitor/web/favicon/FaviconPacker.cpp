// Packs PNG pictures into one .ico file (an icon directory whose entries hold the PNGs as they
// are, which every current browser reads). Usage: FaviconPacker OUT.ico A.png [B.png...]
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void Put16(std::string &out, unsigned v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string &out, std::uint32_t v)
{
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}

// The size from the PNG's header chunk (width and height at bytes 16 and 20, big-endian).
unsigned PngSide(const std::string &png, int at)
{
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return 0;
    const auto b = [&](int i) { return static_cast<unsigned char>(png[static_cast<std::size_t>(at + i)]); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: FaviconPacker OUT.ico A.png [B.png...]\n";
        return 2;
    }
    std::vector<std::string> pngs;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return 1;
        if (PngSide(data, 16) == 0 || PngSide(data, 16) > 256) {
            std::cerr << "FaviconPacker: " << argv[i] << " is not a PNG of at most 256 pixels\n";
            return 1;
        }
        pngs.push_back(std::move(data));
    }
    std::string out;
    Put16(out, 0);
    Put16(out, 1); // an icon
    Put16(out, static_cast<unsigned>(pngs.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
    for (const std::string &png : pngs) {
        const unsigned w = PngSide(png, 16), h = PngSide(png, 20);
        out += static_cast<char>(w == 256 ? 0 : w);
        out += static_cast<char>(h == 256 ? 0 : h);
        out += '\0'; // no palette
        out += '\0';
        Put16(out, 1);  // planes
        Put16(out, 32); // bits per pixel
        Put32(out, static_cast<std::uint32_t>(png.size()));
        Put32(out, offset);
        offset += static_cast<std::uint32_t>(png.size());
    }
    for (const std::string &png : pngs) out += png;
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return file.good() ? 0 : 1;
}

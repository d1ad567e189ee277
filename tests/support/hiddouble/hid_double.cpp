/*
 * Translates device attributes from hidapi's form into the seam's unit and hands plugging and
 * input on to the seam. Both ways of plugging a device share UnitOf, so they describe it alike; no
 * state is kept here.
 */
#include "hiddouble/hid_double.h"

#include "hiddouble/hidraw_seam.h"

namespace tessaro::hiddouble {
namespace {

// The kernel gives the USB serial as UTF-8; hidapi turns it back into wide characters.
std::string Utf8(const std::u16string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A surrogate pair becomes one code point, and ++i consumes its second half: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            continue; // a lone surrogate: the kernel leaves out what UTF-8 cannot hold
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Four bytes for code points from 0x10000 up: 0x1F600 becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

hidrawseam::Unit UnitOf(const DeviceAttributes& attrs)
{
    hidrawseam::Unit u;
    u.vendorId = attrs.vendorId;
    u.productId = attrs.productId;
    u.bcdDevice = attrs.version;
    u.serial = Utf8(attrs.serial);
    // Asked of the UTF-16 text: a serial of lone surrogates alone still counts as present, though
    // its UTF-8 form is empty.
    u.hasSerial = !attrs.serial.empty();
    u.port = attrs.port.empty() ? "-" : attrs.port;
    return u;
}

} // namespace

std::string Plug(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model, const std::string& path)
{
    return hidrawseam::Plug(UnitOf(attrs), std::move(model), path);
}

void PushInput(const std::string& path, std::vector<std::uint8_t> report)
{
    // Built from a range, so zero bytes in the report do not end the string.
    hidrawseam::PushInput(path, std::string(report.begin(), report.end()));
}

void PlugAfterNextEnumeration(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model)
{
    hidrawseam::PlugAfterNextEnumeration(UnitOf(attrs), std::move(model));
}

} // namespace tessaro::hiddouble

// navtex-synth: writes a 16-bit mono WAV of a NAVTEX broadcast of a message text.
#include "NavtexSynth.h"

#include "platform/WavFile.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The help text, printed to standard output for --help and to standard error, with status 2, when
// the output file or the text is missing. The centre default is built from tilo::DefaultCentre, so
// the text follows that constant.
const std::string Usage =
    "usage: navtex-synth [options] OUTPUT.wav\n"
    "  --text TEXT         message text (\\n in TEXT ends a line)\n"
    "  --text-file FILE    message text from a file\n"
    "  --header B1B2B3B4   add the \"ZCZC B1B2B3B4\" line and the \"NNNN\" line\n"
    "  --rate R            samples per second: 11025 (default) or 12000\n"
    "  --centre HZ         centre between the tones (default " + std::to_string(tilo::DefaultCentre) +
    ", the receiver's tuning)\n"
    "  --shift HZ          tone spacing (default 170)\n"
    "  --baud B            transmitter baud rate, for clock error (default 100)\n"
    "  --inverted          '1' on the lower tone (default: upper tone)\n"
    "  --amplitude A       tone peak, 0..32767 (default 10000)\n"
    "  --snr DB            white Gaussian noise: signal to noise power over the whole\n"
    "                      audio band 0..rate/2 (default: no noise)\n"
    "  --offset HZ         frequency offset added to both tones (default 0)\n"
    "  --lead S            seconds before the signal, silent or noise only (default 0.5)\n"
    "  --phasing S         seconds of phasing before the message (default 2)\n"
    "  --seed N            noise seed (default 1)\n";

// Parses the whole of Text with std::from_chars, which takes no locale and no leading space or
// '+'. Trailing characters fail too: "12x" throws "--shift: not a number: 12x", with the option
// named first.
double Number(std::string_view option, std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(std::string(option) + ": not a number: " + std::string(text));
    return v;
}

// Number text never goes through the C locale.
std::string Fixed(double v, int precision) {
    char buf[64];
    // to_chars in fixed form, rounded to the given precision, for example 12.3456 at precision 2
    // gives "12.35". The string is taken from buf up to r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    return std::string(buf, r.ptr);
}

// Only the two characters backslash and 'n' become a line end. Any other backslash is kept as
// typed, a lone backslash at the end included. So a literal "A\nB" becomes two lines.
std::string Unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Options are read left to right, and a later one overrides an earlier one: --text and --text-file
// both set the text, so the last one wins. Any exception from parsing, reading, synthesis or
// writing ends in one "navtex-synth: ..." line and status 1.
int main(int argc, char** argv) {
    try {
        tilo::TSynthMessage message;
        tilo::TSynthOptions options;
        std::string output;
        bool haveText = false;
        for (int i = 1; i < argc; ++i) {
            const std::string_view a = argv[i];
            // Takes the next argument as this option's value and moves i past it. So a value
            // starting with '-', as in "--offset -5", is read as the value and not as an option.
            auto value = [&]() -> std::string_view {
                if (i + 1 >= argc) throw std::invalid_argument(std::string(a) + " needs a value");
                return argv[++i];
            };
            if (a == "--help" || a == "-h") {
                std::fputs(Usage.c_str(), stdout);
                return 0;
            } else if (a == "--text") {
                message.Text = Unescape(value());
                haveText = true;
            } else if (a == "--text-file") {
                const std::string name(value());
                // Read in binary, so line ends reach the message exactly as stored in the file.
                std::ifstream f(name, std::ios::binary);
                if (!f) throw std::runtime_error("cannot read " + name);
                std::ostringstream s;
                s << f.rdbuf();
                message.Text = s.str();
                haveText = true;
            } else if (a == "--header") {
                message.Header = value();
            } else if (a == "--rate") {
                // Parsed as a double, so "12000.0" is accepted as well, but only the two rates
                // pass.
                const double r = Number(a, value());
                if (r != 11025 && r != 12000)
                    throw std::invalid_argument("--rate: 11025 or 12000 samples per second");
                options.SampleRate = int32_t(r);
            } else if (a == "--centre") {
                options.Centre = Number(a, value());
            } else if (a == "--shift") {
                options.Shift = Number(a, value());
            } else if (a == "--baud") {
                options.Baud = Number(a, value());
            } else if (a == "--inverted") {
                options.Inverted = true;
            } else if (a == "--amplitude") {
                options.Amplitude = Number(a, value());
            } else if (a == "--snr") {
                options.SnrDb = Number(a, value());
            } else if (a == "--offset") {
                options.FreqOffset = Number(a, value());
            } else if (a == "--lead") {
                options.LeadSeconds = Number(a, value());
            } else if (a == "--phasing") {
                options.PhasingSeconds = Number(a, value());
            } else if (a == "--seed") {
                const double s = Number(a, value());
                // The negated test also rejects NaN, since every comparison with NaN is false.
                // Fractions are rejected, as are values outside 0..2^32-1, before the cast.
                if (!(s >= 0 && s <= 4294967295.0) || s != std::floor(s))
                    throw std::invalid_argument("--seed: a whole number 0 to 4294967295");
                options.Seed = uint32_t(s);
            } else if (!a.empty() && a[0] == '-') {
                throw std::invalid_argument("unknown option " + std::string(a));
            } else if (output.empty()) {
                output = a;
            } else {
                throw std::invalid_argument("more than one output file");
            }
        }
        // Status 2 for a call without an output file or text, apart from 1 for errors.
        if (output.empty() || !haveText) {
            std::fputs(Usage.c_str(), stderr);
            return 2;
        }
        const std::vector<int16_t> samples = tilo::SynthesiseNavtex(message, options);
        tilo::WriteWavFile(output, options.SampleRate, samples);
        // The duration is samples over rate, for example 33075 samples at 11025 gives "3.00 s".
        std::string report = output + ": " + std::to_string(samples.size()) + " samples, " +
                             Fixed(double(samples.size()) / options.SampleRate, 2) + " s at " +
                             std::to_string(options.SampleRate) + " samples per second\n";
        // SnrDb stays infinite unless --snr was given, so this line appears only when noise was
        // added. It states the SNR both over the whole band and restated for 500 Hz.
        if (std::isfinite(options.SnrDb))
            report += "SNR " + Fixed(options.SnrDb, 1) + " dB in the whole band (0.." +
                      std::to_string(options.SampleRate / 2) + " Hz), " +
                      Fixed(tilo::SnrIn500Hz(options), 1) + " dB in 500 Hz\n";
        std::fputs(report.c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "navtex-synth: %s\n", e.what());
        return 1;
    }
}

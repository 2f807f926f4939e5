// Test helper: reads an event-log dump file back and walks its records
// backwards from their end positions, the way a dump reader does.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct VelorDumpRecord {
    uint32_t type = 0;
    uint32_t low = 0;        // counter low word (the previous high word for type 3)
    std::string name;        // without the terminator
    uint32_t name_bytes = 0; // the chunked size
    bool has_text = false;
    std::string text;
    uint32_t text_bytes = 0;
    uint64_t value = 0; // 32/64-bit value, bool value or address
    uint32_t depth = 0;
    bool padding_ok = true; // the bytes after each terminator are zero
};

struct VelorDump {
    bool ok = false;
    uint8_t magic = 0, version = 0;
    uint64_t start_ns = 0, dump_ns = 0, start_counter = 0, dump_counter = 0;
    uint32_t thread_id = 0, start = 0, write = 0, wrap = 0, tsc_high = 0, path_size = 0, extra = 0;
    std::string module_path;
    std::vector<uint32_t> words; // the records part
    size_t file_bytes = 0;

    // Word indexes of write and wrap inside words.
    size_t write_index() const { return (write - start) / 4; }
    size_t wrap_index() const { return (wrap - start) / 4; }
};

inline uint64_t velor_load(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline VelorDump velor_read_dump(const std::string &path) {
    VelorDump d;
    std::ifstream in(path, std::ios::binary);
    if (!in) return d;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    d.file_bytes = bytes.size();
    if (bytes.size() < 4158) return d;
    const uint8_t *p = bytes.data();
    d.magic = p[0];
    d.version = p[1];
    d.start_ns = velor_load(p + 2, 8);
    d.dump_ns = velor_load(p + 10, 8);
    d.start_counter = velor_load(p + 18, 8);
    d.dump_counter = velor_load(p + 26, 8);
    d.thread_id = static_cast<uint32_t>(velor_load(p + 34, 4));
    d.start = static_cast<uint32_t>(velor_load(p + 38, 4));
    d.write = static_cast<uint32_t>(velor_load(p + 42, 4));
    d.wrap = static_cast<uint32_t>(velor_load(p + 46, 4));
    d.tsc_high = static_cast<uint32_t>(velor_load(p + 50, 4));
    d.path_size = static_cast<uint32_t>(velor_load(p + 54, 4));
    d.extra = static_cast<uint32_t>(velor_load(p + 58, 4));
    d.module_path.assign(reinterpret_cast<const char *>(p + 62), strnlen(reinterpret_cast<const char *>(p + 62), 4096));
    size_t body = bytes.size() - 4158;
    if (body % 4) return d;
    d.words.resize(body / 4);
    for (size_t i = 0; i < d.words.size(); ++i) d.words[i] = static_cast<uint32_t>(velor_load(p + 4158 + 4 * i, 4));
    d.ok = true;
    return d;
}

inline std::string velor_chunk(const std::vector<uint32_t> &w, size_t first, uint32_t bytes, bool *padding_ok) {
    std::string s;
    for (uint32_t i = 0; i < bytes; ++i) s.push_back(static_cast<char>((w[first + i / 4] >> (8 * (i % 4))) & 0xFF));
    size_t nul = s.find('\0');
    if (nul == std::string::npos) {
        *padding_ok = false;
        return s;
    }
    for (size_t i = nul; i < s.size(); ++i)
        if (s[i] != 0) *padding_ok = false;
    s.resize(nul);
    return s;
}

// Walks back from end (exclusive) while whole records lie at or after
// floor; returns them in buffer order. Stops at a word that is no record.
inline std::vector<VelorDumpRecord> velor_walk(const std::vector<uint32_t> &w, size_t floor, size_t end,
                                               size_t *stopped_at = nullptr) {
    std::vector<VelorDumpRecord> out;
    size_t e = end;
    while (e >= floor + 2) {
        VelorDumpRecord r;
        r.type = w[e - 1];
        size_t size = 0;
        uint32_t nb = 0, sb = 0;
        switch (r.type) {
        case 1: case 2: case 20: case 21: size = 3; break;
        case 3: size = 2; break;
        case 4: case 5:
            nb = w[e - 2] & 0xFFFF;
            sb = w[e - 2] >> 16;
            size = 1 + nb / 4 + sb / 4 + 2;
            break;
        case 6: case 7: case 8: case 9: case 10: case 11:
            nb = w[e - 2];
            size = 1 + nb / 4 + 1 + 2;
            break;
        case 12: case 13: case 14: case 15: case 16: case 17:
            nb = w[e - 2];
            size = 1 + nb / 4 + 2 + 2;
            break;
        case 18: case 19:
            nb = w[e - 3] & 0xFFFF;
            sb = w[e - 3] >> 16;
            size = 1 + nb / 4 + sb / 4 + 3;
            break;
        default: size = 0; break;
        }
        if (size == 0 || size > e - floor) break;
        size_t b = e - size;
        r.low = w[b];
        if (r.type == 3) {
            // previous high word; 3
        } else if (r.type <= 2 || r.type >= 20) {
            r.value = w[b + 1];
        } else {
            r.name_bytes = nb;
            r.name = velor_chunk(w, b + 1, nb, &r.padding_ok);
            size_t v = b + 1 + nb / 4;
            if (r.type <= 5 || r.type >= 18) {
                r.text_bytes = sb;
                r.has_text = sb != 0;
                if (sb) r.text = velor_chunk(w, v, sb, &r.padding_ok);
                if (r.type >= 18) r.depth = w[e - 2];
            } else if (r.type <= 11) {
                r.value = w[v];
            } else {
                r.value = w[v] | (static_cast<uint64_t>(w[v + 1]) << 32);
            }
        }
        out.insert(out.begin(), r);
        e = b;
    }
    if (stopped_at) *stopped_at = e;
    return out;
}

// Without the counter-high records (type 3), which appear whenever the
// counter's high word changes, so at moments a test does not choose.
inline std::vector<VelorDumpRecord> velor_events(std::vector<VelorDumpRecord> records) {
    std::vector<VelorDumpRecord> out;
    for (auto &r : records)
        if (r.type != 3) out.push_back(std::move(r));
    return out;
}

// The records of a dump in age order: for a wrapped buffer the older ones
// (after write, up to wrap) come first. *reached_start tells whether the
// walk of the newer part ended exactly at the buffer's start. Counter-high
// records are left out unless keep_high.
inline std::vector<VelorDumpRecord> velor_records(const VelorDump &d, bool *reached_start = nullptr,
                                                  bool keep_high = false) {
    std::vector<VelorDumpRecord> all;
    size_t write = d.write_index();
    if (d.wrap) all = velor_walk(d.words, write, d.wrap_index());
    size_t stop = 0;
    std::vector<VelorDumpRecord> newer = velor_walk(d.words, 0, write, &stop);
    if (reached_start) *reached_start = stop == 0;
    all.insert(all.end(), newer.begin(), newer.end());
    return keep_high ? all : velor_events(std::move(all));
}

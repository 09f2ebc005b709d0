// Encrypted message headers.
//
// On the wire: bytes 0..15 are the encrypted IV block (checksum, masked time
// stamp, random bits), bytes 16..H-1 the stream-encrypted length word, the
// first four plain bytes and the rest of the header; bytes H..P-1 travel as
// they are. The community name is never sent: the receiver restores it from
// the community whose keys fit.
#include "qev/header_encryption.h"

#include <bit>
#include <cstring>
#include <memory>

#include "qev/hash.h"
#include "qev/log.h"
#include "qev/random.h"
#include "qev/sn_context.h"
#include "qev/wire.h"
#include "qev/wire_types.h"

namespace {

constexpr uint32_t MIN_HEADER_LEN = 24;
constexpr uint32_t IV_BLOCK_SIZE = 16;
constexpr uint32_t LENGTH_WORD_AT = 16;

inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t load_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t le64(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
}

constexpr uint32_t magic_word(uint32_t header_len) {
    return static_cast<uint32_t>(HEADER_MAGIC) * 65536u + header_len;
}

}  // namespace

bool is_plain_header(const uint8_t* buf, std::size_t len) {
    if (len < COMMON_HEADER_SIZE) return false;
    uint16_t word = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
    return buf[23] == 0 && buf[0] == PROTOCOL_VERSION && (buf[3] & 0x1f) <= 11 && word < 0x0080;
}

void key_slot(std::unique_ptr<speck_key_schedule>& slot, const uint8_t key[16]) {
    if (!slot) slot = std::make_unique<speck_key_schedule>();
    speck_key_setup(*slot, key);
}

int packet_header_encrypt(uint8_t* buf, uint16_t header_len, uint16_t packet_len,
                          const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                          time_stamp stamp) {
    // Too short a message is refused (and logged) by the seal, unhashed.
    const uint64_t digest = packet_len >= MIN_HEADER_LEN ? hash64(buf, packet_len) : 0;
    return packet_header_seal(buf, header_len, packet_len, hdr_key, iv_key, stamp, digest);
}

int packet_header_seal(uint8_t* buf, uint16_t header_len, uint16_t packet_len,
                       const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                       time_stamp stamp, uint64_t digest) {
    const uint32_t p = packet_len;
    if (p < MIN_HEADER_LEN) {
        qlog(LOG_DEBUG, "packet_header_encrypt dropped a packet too short to be valid.");
        return -1;
    }
    // The encrypted part must cover the length word and the common header and
    // cannot reach past the message; a caller's header length outside that
    // range is pulled into it rather than sending a header in the clear.
    uint32_t h = header_len;
    if (h < MIN_HEADER_LEN) h = MIN_HEADER_LEN;
    if (h > p) h = p;

    const uint64_t x = digest;
    std::memcpy(buf + 20, buf, 4);

    store_be32(buf + 0, static_cast<uint32_t>(x >> 32));
    store_be32(buf + 4, static_cast<uint32_t>(x) ^ static_cast<uint32_t>(stamp >> 32));
    store_be32(buf + 8, static_cast<uint32_t>(stamp));
    store_be32(buf + 12, static_cast<uint32_t>(random_next()));
    speck_block_encrypt(buf, iv_key);

    store_be32(buf + LENGTH_WORD_AT, magic_word(h));
    speck_stream(buf + IV_BLOCK_SIZE, buf + IV_BLOCK_SIZE, h - IV_BLOCK_SIZE, buf, hdr_key);
    return 0;
}

uint32_t header_probe(const uint8_t* buf, const speck_key_schedule& hdr_key) {
    // Only the length word. With a wrong key its upper half is almost never
    // the magic, so the length comes out huge.
    uint8_t word[4];
    speck_stream(word, buf + LENGTH_WORD_AT, sizeof word, buf, hdr_key);
    return load_be32(word) - magic_word(0);
}

namespace {

// header_probe under PROBE_LANES keys, where key(i, j) is round key i of
// lane j. The length word's key stream is the encryption of the IV block,
// the same plaintext under every key: four independent chains of rounds
// that the processor (or the compiler's vector code) runs side by side.
template <typename RoundKey>
inline void probe_lanes(const uint8_t* buf, RoundKey key, uint32_t header_lens[PROBE_LANES]) {
    uint64_t y0 = 0;
    uint64_t x0 = 0;
    std::memcpy(&y0, buf, 8);
    std::memcpy(&x0, buf + 8, 8);
    y0 = le64(y0);
    x0 = le64(x0);
    uint64_t y[PROBE_LANES];
    uint64_t x[PROBE_LANES];
    for (int j = 0; j < PROBE_LANES; ++j) {
        y[j] = y0;
        x[j] = x0;
    }
    for (int i = 0; i < PROBE_ROUNDS; ++i) {
        // Unrolled, the lanes stay in registers from round to round.
#pragma GCC unroll 4
        for (int j = 0; j < PROBE_LANES; ++j) {
            x[j] = (std::rotr(x[j], 8) + y[j]) ^ key(i, j);
            y[j] = std::rotl(y[j], 3) ^ x[j];
        }
    }
    const uint32_t word = load_be32(buf + LENGTH_WORD_AT);
    for (int j = 0; j < PROBE_LANES; ++j) {
        // Key stream bytes 0..3 are y's low bytes, little-endian.
        const uint32_t k = static_cast<uint32_t>(y[j]);
        const uint32_t stream = ((k & 0xff) << 24) | ((k >> 8 & 0xff) << 16) |
                                ((k >> 16 & 0xff) << 8) | (k >> 24);
        header_lens[j] = (word ^ stream) - magic_word(0);
    }
}

}  // namespace

void header_probe4(const uint8_t* buf, const speck_key_schedule* const keys[PROBE_LANES],
                   uint32_t header_lens[PROBE_LANES]) {
    probe_lanes(buf, [keys](int i, int j) { return keys[j]->round_keys[i]; }, header_lens);
}

void probe_keys_set(probe_keys& keys, int lane, const speck_key_schedule& hdr_key) {
    for (int i = 0; i < PROBE_ROUNDS; ++i) keys.round_keys[i][lane] = hdr_key.round_keys[i];
}

void header_probe4(const uint8_t* buf, const probe_keys& keys, uint32_t header_lens[PROBE_LANES]) {
    probe_lanes(buf, [&keys](int i, int j) { return keys.round_keys[i][j]; }, header_lens);
}

bool header_probe_fits(uint32_t header_len, uint32_t packet_len) {
    // Shorter than a header cannot hold one (and the probe would read past
    // it); longer than a datagram does not fit the working copy.
    return packet_len >= MIN_HEADER_LEN && packet_len <= MAX_DATAGRAM &&
           header_len >= MIN_HEADER_LEN && header_len <= packet_len;
}

namespace {

constexpr uint32_t STREAM_AHEAD = 16 * STREAM_AND_DECRYPT_MAX;

// The header length that the first key stream bytes read from the length
// word, as header_probe reads it.
uint32_t probed_length(const uint8_t* buf, const uint8_t* stream) {
    return (load_be32(buf + LENGTH_WORD_AT) ^ load_be32(stream)) - magic_word(0);
}

// The rest of packet_header_open once the IV block is decrypted in local
// and the first `have` bytes of the header's key stream are in `stream`:
// the header's bytes from the IV block's end decrypted (those beyond `have`
// with the stream from there on), the IV block read, the name restored.
void open_rest(const uint8_t* buf, uint32_t h, const char community_name[20],
               const speck_key_schedule& hdr_key, uint8_t* local, const uint8_t* stream,
               uint32_t have, header_words& words) {
    std::memcpy(local + IV_BLOCK_SIZE, buf + IV_BLOCK_SIZE, h - IV_BLOCK_SIZE);
    const uint32_t stream_len = h - IV_BLOCK_SIZE;
    const uint32_t first = stream_len < have ? stream_len : have;
    for (uint32_t i = 0; i < first; ++i) local[IV_BLOCK_SIZE + i] ^= stream[i];
    if (stream_len > have) {
        uint8_t iv[IV_BLOCK_SIZE];
        std::memcpy(iv, buf, sizeof iv);
        uint64_t counter = 0;
        std::memcpy(&counter, iv, sizeof counter);
        counter = le64(le64(counter) + have / 16);
        std::memcpy(iv, &counter, sizeof counter);
        speck_stream(local + IV_BLOCK_SIZE + have, local + IV_BLOCK_SIZE + have,
                     stream_len - have, iv, hdr_key);
    }

    words.checksum = load_be32(local + 0);
    words.masked_high = load_be32(local + 4);
    words.stamp_low = load_be32(local + 8);

    std::memmove(local, local + 20, 4);
    std::memcpy(local + 4, community_name, 20);
}

}  // namespace

bool packet_header_open(const uint8_t* buf, uint16_t packet_len, uint32_t header_len,
                        const char community_name[20], const speck_key_schedule& hdr_key,
                        const speck_key_schedule& iv_key, uint8_t* scratch, header_words& words) {
    const uint32_t h = header_len;
    if (!header_probe_fits(h, packet_len)) return false;
    // The caller tries community after community on the same bytes, so a
    // candidate that passes the probe but fails the checksum must not leave
    // its trace: the header is worked on in a copy, and the checksum takes
    // the rest of the datagram from where it lies.
    //
    // The stream's IV is the IV block as it came over the wire (buf), so
    // the IV block's decryption runs beside the stream's first blocks.
    const uint32_t stream_len = h - IV_BLOCK_SIZE;
    const uint32_t first = stream_len < STREAM_AHEAD ? stream_len : STREAM_AHEAD;
    uint8_t stream[STREAM_AHEAD];
    std::memcpy(scratch, buf, IV_BLOCK_SIZE);
    speck_stream_and_decrypt(stream, static_cast<int>((first + 15) / 16), buf, hdr_key, scratch,
                             iv_key);
    open_rest(buf, h, community_name, hdr_key, scratch, stream, first, words);
    return true;
}

bool packet_header_probe_open(const uint8_t* buf, uint16_t packet_len,
                              const char community_name[20], const speck_key_schedule& hdr_key,
                              const speck_key_schedule& iv_key, uint8_t* scratch,
                              header_words& words, uint32_t& header_len) {
    // The probe's key stream block is the header's first: the IV block's
    // decryption and the stream of a usual header are taken beside it, on
    // the guess that the probe will fit.
    constexpr int GUESS_BLOCKS = 2;
    uint8_t stream[16 * GUESS_BLOCKS];
    std::memcpy(scratch, buf, IV_BLOCK_SIZE);
    speck_stream_and_decrypt(stream, GUESS_BLOCKS, buf, hdr_key, scratch, iv_key);
    header_len = probed_length(buf, stream);
    if (!header_probe_fits(header_len, packet_len)) return false;
    open_rest(buf, header_len, community_name, hdr_key, scratch, stream, sizeof stream, words);
    return true;
}

namespace {

// The checksum of the plain datagram (scratch[0, h) and buf[h, p)), and
// with it, in the same pass over the bytes both share, the companion's
// message: its head and then the plain datagram from `from` on.
uint64_t plain_digest(const uint8_t* buf, uint32_t p, uint32_t h, const uint8_t* scratch,
                      hash_companion* companion) {
    hash64_state sum;
    if (!companion || companion->from > p) {
        hash64_feed(sum, scratch, h);
        hash64_feed(sum, buf + h, p - h);
        return hash64_finish(sum);
    }
    hash64_state other;
    const uint32_t from = companion->from;
    // The heads side by side, then the bytes both messages share.
    if (from < h) {
        hash64_feed_each(sum, scratch, from, other, companion->head, companion->head_len);
        hash64_feed2(sum, other, scratch + from, h - from);
        hash64_feed2(sum, other, buf + h, p - h);
    } else {
        hash64_feed_each(sum, scratch, h, other, companion->head, companion->head_len);
        hash64_feed(sum, buf + h, from - h);
        hash64_feed2(sum, other, buf + from, p - from);
    }
    uint64_t x = 0;
    hash64_finish2(sum, other, x, companion->digest);
    companion->done = true;
    return x;
}

}  // namespace

int packet_header_verify(const uint8_t* buf, uint16_t packet_len, uint32_t header_len,
                         const uint8_t* scratch, const header_words& words, time_stamp* stamp,
                         uint64_t* digest, hash_companion* companion) {
    if (companion) companion->done = false;
    const uint64_t x = plain_digest(buf, packet_len, header_len, scratch, companion);
    if (static_cast<uint32_t>(x >> 32) != words.checksum) {
        if (companion) companion->done = false;
        qlog(LOG_DEBUG, "packet_header_decrypt dropped a packet with invalid checksum.");
        return 0;
    }
    if (stamp)
        *stamp = (static_cast<time_stamp>(words.masked_high ^ static_cast<uint32_t>(x)) << 32) |
                 words.stamp_low;
    if (digest) *digest = x;
    return 1;
}

int packet_header_check(const uint8_t* buf, uint16_t packet_len, uint32_t header_len,
                        const char community_name[20], const speck_key_schedule& hdr_key,
                        const speck_key_schedule& iv_key, time_stamp* stamp, uint8_t* scratch) {
    header_words words;
    if (!packet_header_open(buf, packet_len, header_len, community_name, hdr_key, iv_key, scratch,
                            words))
        return 0;
    return packet_header_verify(buf, packet_len, header_len, scratch, words, stamp, nullptr,
                                nullptr);
}

void packet_header_write_back(uint8_t* buf, const uint8_t* scratch, uint32_t header_len) {
    // Bytes from the header's end on were never touched.
    std::memcpy(buf, scratch, header_len);
}

int packet_header_decrypt(uint8_t* buf, uint16_t packet_len, const char community_name[20],
                          const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                          time_stamp* stamp) {
    if (packet_len < MIN_HEADER_LEN || packet_len > MAX_DATAGRAM) return 0;
    const uint32_t h = header_probe(buf, hdr_key);
    if (!header_probe_fits(h, packet_len)) return 0;
    uint8_t local[MAX_DATAGRAM];
    if (!packet_header_check(buf, packet_len, h, community_name, hdr_key, iv_key, stamp, local))
        return 0;
    packet_header_write_back(buf, local, h);
    return 1;
}

bool same_key_schedule(const speck_key_schedule& a, const speck_key_schedule& b) {
    // The key setup is invertible from its first two round keys, so these
    // two words decide whether both schedules come from the same key.
    return &a == &b || (a.round_keys[0] == b.round_keys[0] && a.round_keys[1] == b.round_keys[1] &&
                        a.key_bits == b.key_bits);
}

void header_key_setup(community_entry& comm) {
    uint8_t k1[16];
    uint8_t k2[16];
    hash128(k1, comm.community.data(), COMMUNITY_NAME_SIZE);
    hash128(k2, k1, sizeof k1);
    key_slot(comm.hdr_key_static, k1);
    key_slot(comm.hdr_key_dynamic, k1);
    key_slot(comm.hdr_iv_key_static, k2);
    key_slot(comm.hdr_iv_key_dynamic, k2);
}

void encrypt_static(community_entry& comm, uint8_t* buf, std::size_t header_len,
                    std::size_t packet_len) {
    if (comm.header_mode != HEADER_MODE_ENCRYPTED || !comm.hdr_key_static || !comm.hdr_iv_key_static)
        return;
    packet_header_encrypt(buf, static_cast<uint16_t>(header_len), static_cast<uint16_t>(packet_len),
                          *comm.hdr_key_static, *comm.hdr_iv_key_static, make_time_stamp());
}

void encrypt_dynamic(community_entry& comm, uint8_t* buf, std::size_t header_len,
                     std::size_t packet_len, const uint64_t* digest) {
    if (comm.header_mode != HEADER_MODE_ENCRYPTED || !comm.hdr_key_dynamic ||
        !comm.hdr_iv_key_dynamic)
        return;
    header_seal_dynamic(*comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, buf, header_len, packet_len, digest);
}

void header_seal_dynamic(const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key, uint8_t* buf,
                         std::size_t header_len, std::size_t packet_len, const uint64_t* digest, time_stamp stamp) {
    const auto h = static_cast<uint16_t>(header_len);
    const auto p = static_cast<uint16_t>(packet_len);
    if (!stamp) stamp = make_time_stamp();
    if (digest)
        packet_header_seal(buf, h, p, hdr_key, iv_key, stamp, *digest);
    else
        packet_header_encrypt(buf, h, p, hdr_key, iv_key, stamp);
}

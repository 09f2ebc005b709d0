// Encrypted message headers.
#include "qev/header_encryption.h"

#include "qev/log.h"

// Header encryption itself arrives with the encrypted-headers work; until
// then no community uses encrypted headers and these do nothing.
int packet_header_encrypt(uint8_t* buf, uint16_t header_len, uint16_t packet_len,
                          const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                          time_stamp stamp) {
    (void)buf;
    (void)header_len;
    (void)hdr_key;
    (void)iv_key;
    (void)stamp;
    if (packet_len < 24) {
        qlog(LOG_DEBUG, "packet_header_encrypt dropped a packet too short to be valid.");
        return -1;
    }
    return 0;
}

int packet_header_decrypt(uint8_t* buf, uint16_t packet_len, const char community_name[20],
                          const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                          time_stamp* stamp) {
    (void)buf;
    (void)packet_len;
    (void)community_name;
    (void)hdr_key;
    (void)iv_key;
    (void)stamp;
    return 0;
}

void header_key_setup(community_entry& comm) {
    (void)comm;
}

void encrypt_static(community_entry& comm, uint8_t* buf, std::size_t header_len,
                    std::size_t packet_len) {
    if (comm.header_mode != HEADER_MODE_ENCRYPTED || !comm.hdr_key_static || !comm.hdr_iv_key_static)
        return;
    packet_header_encrypt(buf, static_cast<uint16_t>(header_len), static_cast<uint16_t>(packet_len),
                          *comm.hdr_key_static, *comm.hdr_iv_key_static, make_time_stamp());
}

void encrypt_dynamic(community_entry& comm, uint8_t* buf, std::size_t header_len,
                     std::size_t packet_len) {
    if (comm.header_mode != HEADER_MODE_ENCRYPTED || !comm.hdr_key_dynamic ||
        !comm.hdr_iv_key_dynamic)
        return;
    packet_header_encrypt(buf, static_cast<uint16_t>(header_len), static_cast<uint16_t>(packet_len),
                          *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, make_time_stamp());
}

// The login pieces both protocols use: digest responses (APOP, CRAM-MD5)
// and the OAuth 2.0 SASL responses (XOAUTH2 and OAUTHBEARER).
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// apopText = userName, a blank and the 32 lower-case hex digits of digest.
void formatDigestResponse(ChannelContext* ctx, const uint8_t digest[16]);

// HMAC-MD5 of the challenge (up to its first CR) keyed with authPassword,
// formatted into apopText.
void computeCramResponse(ChannelContext* ctx, const char* challenge);

constexpr int32_t oauthXoauth2 = 1;
constexpr int32_t oauthBearer = 2;

// The SASL initial response of mechanism for the channel's user and token:
// XOAUTH2 "user=U^Aauth=Bearer T^A^A"; OAUTHBEARER (RFC 7628)
// "n,a=U,^Ahost=H^Aport=P^Aauth=Bearer T^A^A". Its length; 0 when it does
// not fit size.
int32_t oauthInitialResponse(const ChannelContext* ctx, int32_t mechanism, char* out, int32_t size);

// prefix, the initial response in base64 and CR LF into line; its length, 0
// when it does not fit.
int32_t oauthCommandLine(const ChannelContext* ctx, const char* prefix, int32_t mechanism, char* line, int32_t size);

// The mechanism's name and the response that answers an error challenge.
const char* oauthName(int32_t mechanism);
const char* oauthDummyResponse(int32_t mechanism);

// The server's base64 error challenge (JSON) decoded into scratchText.
void keepOAuthError(ChannelContext* ctx, const char* base64);
// The decoded error joined to the last reply, for the error text.
void joinOAuthError(ChannelContext* ctx);

// true when an EHLO reply lists keyword as an extension of its own line
bool offersExtension(const char* reply, const char* keyword);
// the mechanism for the EHLO reply in responseBuffer
int32_t chooseOAuthMechanism(const ChannelContext* ctx);

} // namespace zem

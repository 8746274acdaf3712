/*
 * Encrypted protocol messages: golden vectors computed with the openssl
 * command line, the size limits over a real socket and a real pipe,
 * refusal of damaged messages, and the request field readers.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/proto/encmsg.h"
#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "logcapture.h"
#include "runtime/buffer.h"
#include "runtime/logqueue.h"
#include "runtime/net.h"
#include "tcppair.h"

namespace {

class EncMsgTest : public ::testing::Test {
protected:
    // Each test starts from the fixed golden key with a fresh cipher context and an EncMsg bound
    // to both. The debug level is reset on entry and exit so that a test which raises it does not
    // change what the next test's log shows.
    void SetUp() override
    {
        ASSERT_EQ(0, cryptoInit());
        key = goldenKey();
        ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(0, newEncMsg(&m, key, ctx));
        setDebugLevel(0);
    }
    void TearDown() override
    {
        freeEncMsg(m);
        free(m);
        EVP_CIPHER_CTX_free(ctx);
        freeSessionKey(key);
        setDebugLevel(0);
    }
    // Encrypts with the fixture's key and context into a buffer 64 bytes larger than the payload.
    // That is enough for the 24 bytes of length word and digest plus at most one 8-byte block of
    // padding. The buffer is then cut to the length that encryptMessage reports.
    Bytes encrypt(const Bytes &payload)
    {
        Bytes out(payload.size() + 64);
        u32 len = 0;
        EXPECT_EQ(0, encryptMessage(key, ctx, payload.data(), (u32)payload.size(), out.data(), &len,
                                    (u32)out.size()));
        out.resize(len);
        return out;
    }
    /* The payload, or null with the log of the refusal. */
    u8 *decrypt(const Bytes &cipher, u32 *n)
    {
        // Each call zero-fills a fresh buffer of ENC_MSG_BUF_SIZE. A pointer that decrypt returns
        // therefore points into decOut and stays valid only until the next call.
        decOut.assign(ENC_MSG_BUF_SIZE, 0);
        return decryptMessage(key, ctx, cipher.data(), (u32)cipher.size(), decOut.data(), n,
                              (u32)decOut.size());
    }
    SessionKey *key = nullptr;
    EVP_CIPHER_CTX *ctx = nullptr;
    EncMsg *m = nullptr;
    Bytes decOut;
};

// The plaintext is a 4-byte length word, then the payload, then a 20-byte SHA-1 digest, padded to
// 8-byte blocks. The empty payload gives 4 + 0 + 20 = 24 bytes, and padding always adds something,
// so it becomes 32. A 4-byte payload gives 28, which also pads to 32.
TEST_F(EncMsgTest, GoldenVectors)
{
    struct Case {
        const char *payload;
        const char *ciphertext;
    } cases[] = {
        {"e1e7e63e", "f9f5a1885ea9271155031639704ba1da54a53109f8593e889d13577cbe0ac246"},
        {"", "a0903c6cb0c68d8a32103f407eb55909cbd9b68f7d80112470a5e20da576136e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        Bytes payload = fromHex(c.payload);
        Bytes cipher = encrypt(payload);
        EXPECT_EQ(c.ciphertext, toHex(cipher.data(), cipher.size()));
        /* Same key, same IV, same payload: the same bytes again. */
        EXPECT_EQ(cipher, encrypt(payload));
        // Set to a value that neither payload has, so the check below proves that decryption wrote
        // the length.
        u32 n = 99;
        u8 *p = decrypt(fromHex(c.ciphertext), &n);
        ASSERT_NE(nullptr, p);
        // The payload is returned in place, just past the 4-byte length word, rather than copied
        // to the start of the buffer.
        EXPECT_EQ(decOut.data() + 4, p);
        EXPECT_EQ(c.payload, toHex(p, n));
    }
}

TEST_F(EncMsgTest, EchoRequestOnTheWire)
{
    int a, b;
    ASSERT_EQ(0, tcpPair(&a, &b));
    encMsgClear(m);
    ASSERT_EQ(0, encMsgPutUINT32(m, PROT_ECHO_REQUEST));
    ASSERT_EQ(0, sendEncMsg(m, a));
    // Forty bytes are read: a 4-byte code word, a 4-byte big-endian length of 0x20 = 32, and 32
    // bytes of ciphertext. The ciphertext is the same as the first golden vector, because the one
    // UINT32 put into the message is that vector's four payload bytes.
    u8 wire[40];
    ASSERT_TRUE(readExactly(b, wire, sizeof wire));
    EXPECT_EQ("e1e7e5f5" "00000020"
              "f9f5a1885ea9271155031639704ba1da54a53109f8593e889d13577cbe0ac246",
              toHex(wire, sizeof wire));
    close(a);
    close(b);
}

/* Sends a payload of n bytes from one EncMsg while another reads it; a
 * reader that refused a message too long to read leaves its body, which
 * drain(len) takes so that the sender can finish. */
void sendWhileReading(EncMsg *out, EncMsg *in, u32 n, int (*send)(EncMsg *), int (*read)(EncMsg *),
                      void (*drain)(u32), int *sendRc, int *readRc)
{
    encMsgClear(out);
    for (u32 i = 0; i < n; i++)
        encMsgPutUINT8(out, (u8)(i * 7));
    // The send runs on its own thread. A payload near 262 KB does not fit in a socket or pipe
    // buffer, so a sender on this thread would block before the reader ever started.
    std::thread t([&] { *sendRc = send(out); });
    *readRc = read(in);
    // The drain runs only when the reader failed and the ciphertext is over ENC_MSG_MAX. In that
    // case the reader refused the message before reading its body. Without the drain, the sender
    // would stay blocked in its write and join would never return.
    if (*readRc && encryptedLength(n) > ENC_MSG_MAX)
        drain((u32)encryptedLength(n));
    t.join();
}

// These descriptors live at namespace scope because the Way table holds plain function pointers.
// Only captureless lambdas convert to those, so the lambdas cannot capture locals.
int sockA, sockB;
int pipeRead, pipeWrite;

/* A message on a pipe as a privileged process tells it to its child
 * (sendEncMsgToChild, whose own test is the connection's). */
int sendOnPipe(EncMsg *e)
{
    // Both steps must succeed before the body goes out. The code word is written first, and then
    // writeMessage sends the ciphertext with its length.
    if (encryptEncMsg(e) || writeCode(pipeWrite, PROT_ENCRYPTED_MSG))
        return 1;
    return writeMessage(pipeWrite, e->encMsgBuf, e->encLen);
}

/* The largest payload that crosses, ENC_MSG_MAX_PAYLOAD (262111) bytes,
 * is read and decrypted whole from a socket and from a pipe; one byte
 * more (262144 bytes of ciphertext) is read but refused by decryption;
 * one cipher block more than that is refused before it is read. */
TEST_F(EncMsgTest, LargestMessageOverSocketAndPipe)
{
    ASSERT_EQ(0, tcpPair(&sockA, &sockB));
    int toChild[2];
    ASSERT_EQ(0, pipe(toChild));
    pipeWrite = toChild[1];
    pipeRead = toChild[0];

    auto overSocket = [](EncMsg *e) { return sendEncMsg(e, sockA); };
    auto fromSocket = [](EncMsg *e) { return readEncMsgFromSocket(e, sockB); };
    auto drainSocket = [](u32 n) {
        Bytes b(n);
        EXPECT_TRUE(readExactly(sockB, b.data(), n));
    };
    auto overPipe = [](EncMsg *e) { return sendOnPipe(e); };
    auto fromPipe = [](EncMsg *e) { return readEncMsgFromPipe(e, pipeRead); };
    auto drainPipe = [](u32 n) {
        Bytes b(n);
        EXPECT_TRUE(readExactly(pipeRead, b.data(), n));
    };
    struct Way {
        const char *name;
        int (*send)(EncMsg *);
        int (*read)(EncMsg *);
        void (*drain)(u32);
    } ways[] = {{"socket", overSocket, fromSocket, drainSocket}, {"pipe", overPipe, fromPipe, drainPipe}};

    const u32 largest = ENC_MSG_MAX_PAYLOAD;
    ASSERT_EQ(262111u, largest);
    // These are the boundary traces for a 24-byte overhead and 8-byte blocks. 262111 + 24 = 262135
    // pads to 262136, which is ENC_MSG_MAX minus 8. 262112 + 24 = 262136 is block-aligned, so it
    // gains a full pad block and reaches 262144 = ENC_MSG_MAX.
    ASSERT_EQ((u64)ENC_MSG_MAX - SESSION_KEY_IV_LEN, encryptedLength(largest));
    ASSERT_EQ((u64)ENC_MSG_MAX, encryptedLength(largest + 1));
    // 262119 + 24 = 262143 pads to 262144 as well. This makes 262119 the top of the range that is
    // read whole and then refused.
    ASSERT_EQ((u64)ENC_MSG_MAX, encryptedLength(ENC_MSG_MAX - ENC_MSG_OVERHEAD - 1));
    EncMsg *in = nullptr;
    // The receiving EncMsg gets its own cipher context, separate from the fixture's. That context
    // is not freed by freeEncMsg, so it is released by hand at the end.
    ASSERT_EQ(0, newEncMsg(&in, key, EVP_CIPHER_CTX_new()));
    for (const Way &w : ways) {
        SCOPED_TRACE(w.name);
        int s = -1, r = -1;
        sendWhileReading(m, in, largest, w.send, w.read, w.drain, &s, &r);
        EXPECT_EQ(0, s);
        // The sender's ciphertext is 262136 bytes, one block under the limit.
        EXPECT_EQ(ENC_MSG_MAX - SESSION_KEY_IV_LEN, m->encLen);
        ASSERT_EQ(0, r);
        ASSERT_EQ(largest, in->avail);
        bool same = true;
        for (u32 i = 0; i < largest && same; i++)
            same = in->cur[i] == (u8)(i * 7);
        EXPECT_TRUE(same);

        /* 262112 to 262119 bytes: the whole ciphertext is read, and
         * refused. */
        for (u32 n : {largest + 1, ENC_MSG_MAX - ENC_MSG_OVERHEAD - 1}) {
            SCOPED_TRACE(n);
            LogCapture log;
            sendWhileReading(m, in, n, w.send, w.read, w.drain, &s, &r);
            EXPECT_EQ(0, s);
            // Exactly ENC_MSG_MAX bytes of ciphertext pass the reader's size check. The refusal
            // then comes from decryption, which leaves avail at 0.
            EXPECT_EQ(ENC_MSG_MAX, m->encLen);
            EXPECT_EQ(1, r);
            EXPECT_TRUE(log.contains("error decrypting protocol message: too big"));
            EXPECT_EQ("Error decrypting message", log.last());
            EXPECT_EQ(0u, in->avail);
        }

        LogCapture log;
        // A payload of 262120 gives 262120 + 24 = 262144, which padding takes to 262152 =
        // ENC_MSG_MAX + 8. The reader refuses this on the length word alone, so drain has to take
        // the body.
        sendWhileReading(m, in, ENC_MSG_MAX - ENC_MSG_OVERHEAD, w.send, w.read, w.drain, &s, &r);
        EXPECT_EQ(0, s);
        EXPECT_EQ(ENC_MSG_MAX + 8, m->encLen);
        EXPECT_EQ(1, r);
        EXPECT_EQ("error reading msg from file descriptor", log.last());
        EXPECT_EQ(0u, in->avail);
    }
    // The context must be freed through in->ctx before freeEncMsg(in) and free(in) release the
    // EncMsg that holds the pointer.
    EVP_CIPHER_CTX_free(in->ctx);
    freeEncMsg(in);
    free(in);
    close(sockA);
    close(sockB);
    close(toChild[0]);
    close(toChild[1]);
}

TEST_F(EncMsgTest, DamagedMessagesAreRefused)
{
    Bytes payload = fromHex("e1e7e8ee000000050102030405060708090a0b0c0d0e0f");
    Bytes good = encrypt(payload);
    // The payload is 23 bytes, so 4 + 23 + 20 = 47 bytes, which pads to 48, or six blocks.
    ASSERT_EQ(48u, good.size());

    std::vector<std::pair<std::string, Bytes>> damaged;
    // In each of the six 8-byte blocks, one bit is flipped at the block's first byte and one at
    // its sixth. That makes 12 damaged copies. Depending on the position, decryption fails on
    // padding, on the length word, or on the digest.
    for (size_t block = 0; block < good.size() / 8; block++)
        for (size_t at : {block * 8, block * 8 + 5}) {
            Bytes b = good;
            b[at] ^= 0x10;
            damaged.emplace_back("flipped byte " + std::to_string(at), b);
        }
    // A 16-byte cut is block-aligned but too short. A 45-byte cut ends inside a block. The empty
    // case checks that zero bytes of input are refused without any other log line.
    damaged.emplace_back("cut to 16 bytes", Bytes(good.begin(), good.begin() + 16));
    damaged.emplace_back("cut inside a block", Bytes(good.begin(), good.end() - 3));
    damaged.emplace_back("empty", Bytes());

    for (auto &d : damaged) {
        SCOPED_TRACE(d.first);
        u32 n = 0;
        LogCapture log;
        EXPECT_EQ(nullptr, decrypt(d.second, &n));
        // Each refusal must leave exactly one log line, and it must be at debug level.
        ASSERT_EQ(1u, log.count());
        const std::string &why = log.last();
        EXPECT_TRUE(why == "final cipher error while decrypting protocol message" ||
                    why == "encrypted message form host invalid, failed sha1 checksum" ||
                    why.find("received invalid encrypted message from host") == 0)
            << why;
        /* Only this machine learns why. */
        EXPECT_EQ(LOG_LEVEL_DEBUG, log.all()[0].first);
    }
}

TEST_F(EncMsgTest, BadPlaintextsAreRefused)
{
    // Builds a plaintext from a big-endian length word followed by the given bytes. blowfishRaw
    // then encrypts it without any of encryptMessage's checks, so each malformed case below
    // reaches the decryption-side checks.
    auto withLength = [](u32 n, const Bytes &rest) {
        Bytes b = {(u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n};
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    Bytes body = fromHex("e1e7e63e");
    u8 md[SHA1_LEN];
    ASSERT_EQ(0, computeSHA1(body.data(), body.size(), md));
    Bytes bodyAndDigest = body;
    bodyAndDigest.insert(bodyAndDigest.end(), md, md + SHA1_LEN);

    struct Case {
        const char *name;
        Bytes plain;
        const char *message;
    } cases[] = {
        {"length word says more", withLength(5, bodyAndDigest),
         "received invalid encrypted message from host: embedded message length (5) not valid"},
        {"length word says less", withLength(3, bodyAndDigest),
         "received invalid encrypted message from host: embedded message length (3) not valid"},
        {"huge length word", withLength(0xFFFFFFF0u, bodyAndDigest),
         "received invalid encrypted message from host: embedded message length (4294967280) not "
         "valid"},
        {"23 bytes", withLength(0, Bytes(19, 0)),
         "received invalid encrypted message from host: message too short"},
        {"digest of something else", withLength(4, [&] { Bytes b = bodyAndDigest; b[0] ^= 1; return b; }()),
         "encrypted message form host invalid, failed sha1 checksum"},
    };
    // The embedded length must equal the bytes between the length word and the digest. In the
    // first two cases that is 4, so 5 and 3 are both refused. Twenty-three bytes is below the
    // 24-byte minimum of length word plus digest. Flipping a body byte keeps the length right but
    // breaks the digest.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 n = 0;
        LogCapture log;
        EXPECT_EQ(nullptr, decrypt(blowfishRaw(key, c.plain), &n));
        EXPECT_EQ(c.message, log.only());
    }
}

TEST_F(EncMsgTest, PeerSeesOneGenericLine)
{
    int a, b;
    ASSERT_EQ(0, tcpPair(&a, &b));
    ScratchDir dir;
    // After this, refusals logged while reading from b are queued for the peer on b, not written
    // to it at once.
    ASSERT_EQ(0, createLogBuffer(b, dir.path().c_str()));

    /* The peer sends a message whose digest does not match. */
    Bytes plain = fromHex("00000004e1e7e63e");
    // The plaintext is the length word 4, four body bytes, and 20 bytes of 0xAA in place of the
    // real SHA-1 digest.
    plain.insert(plain.end(), 20, 0xAA);
    Bytes bad = blowfishRaw(key, plain);
    ASSERT_EQ(0, writeCode(a, PROT_ENCRYPTED_MSG));
    ASSERT_EQ(0, writeMessage(a, bad.data(), (u32)bad.size()));
    {
        LogCapture log;
        EXPECT_EQ(1, readEncMsgFromSocket(m, b));
        EXPECT_TRUE(log.contains("failed sha1 checksum"));
    }
    /* What the queue sends ahead of the agent's next code. */
    ASSERT_EQ(0, sendCode(b, PROT_ERROR_CLOSING));
    destroyLogBuffer();
    u8 head[8];
    ASSERT_TRUE(readExactly(a, head, 8));
    // The frame is a 4-byte code and a 4-byte length, both big-endian, followed by that many bytes
    // of text. The text is the generic line, not the checksum detail that was logged locally.
    EXPECT_EQ(PROT_LOG_ERROR, getUINT32BE(head));
    std::string line(getUINT32BE(head + 4), '\0');
    ASSERT_TRUE(readExactly(a, &line[0], line.size()));
    EXPECT_EQ("Error decrypting message", line);
    ASSERT_TRUE(readExactly(a, head, 4));
    EXPECT_EQ(PROT_ERROR_CLOSING, getUINT32BE(head));
    close(a);
    close(b);
}

TEST_F(EncMsgTest, KeysBlowfishCannotUseAreRefused)
{
    // Blowfish keys run from 4 to 56 bytes and its block is 8 bytes. So key lengths 0, 3 and 57,
    // and IV lengths other than 8, must fail in both directions.
    struct Case {
        size_t keyLen, ivLen;
    } cases[] = {{0, 8}, {3, 8}, {57, 8}, {16, 4}, {16, 0}, {16, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.keyLen) + "/" + std::to_string(c.ivLen));
        SessionKey *k = makeKey(Bytes(c.keyLen, 1), Bytes(c.ivLen, 2));
        u8 out[64];
        u32 len = 0;
        LogCapture log;
        EXPECT_EQ(1, encryptMessage(k, ctx, "abcd", 4, out, &len, sizeof out));
        EXPECT_EQ(nullptr, decryptMessage(k, ctx, out, 32, out, &len, sizeof out));
        EXPECT_TRUE(log.contains("session key not usable"));
        freeSessionKey(k);
    }
    // A key at the 56-byte upper bound with an 8-byte IV is accepted, so the refusals above come
    // from the lengths alone.
    SessionKey *k = makeKey(Bytes(56, 1), Bytes(8, 2));
    u8 out[64];
    u32 len = 0;
    EXPECT_EQ(0, encryptMessage(k, ctx, "abcd", 4, out, &len, sizeof out));
    freeSessionKey(k);
}

TEST_F(EncMsgTest, OutputRoomIsChecked)
{
    /* An empty payload makes 32 bytes: 31 bytes of room are too few. */
    u8 out[32];
    u32 len = 0;
    LogCapture log;
    // The size check happens before anything is written, and it logs exactly one line.
    EXPECT_EQ(1, encryptMessage(key, ctx, "", 0, out, &len, 31));
    EXPECT_EQ("error encrypting protocol message: too big", log.only());
    EXPECT_EQ(0, encryptMessage(key, ctx, "", 0, out, &len, 32));
    EXPECT_EQ(32u, len);

    u8 *grown = nullptr;
    u32 room = 0;
    ASSERT_EQ(0, encryptMessageGrow(key, ctx, "", 0, &grown, &len, &room));
    EXPECT_EQ(32u, room);
    Bytes big(1000, 3);
    // One thousand bytes encrypt to 4 + 1000 + 20 = 1024 bytes, which are already aligned and so
    // gain a full pad block, giving 1032. The room this call reports rises from 32 to 2048.
    ASSERT_EQ(0, encryptMessageGrow(key, ctx, big.data(), 1000, &grown, &len, &room));
    EXPECT_EQ(1024u + 8, len);
    EXPECT_EQ(2048u, room);
    free(grown);

    /* A payload built past the first buffer by a long string. */
    std::string text(300000, 'x');
    encMsgClear(m);
    ASSERT_EQ(0, encMsgPutUINT32(m, PROT_RUN_CMD_RESPONSE));
    ASSERT_EQ(0, encMsgPutString(m, text.c_str()));
    // The length is a 4-byte code, plus a 4-byte string length word, plus 300000 bytes of text.
    // Strings carry no terminator in the payload.
    EXPECT_EQ(300008u, m->msgLen);
    ASSERT_EQ(0, encryptEncMsg(m));
    EXPECT_EQ(encryptedLength(300008), m->encLen);
    Bytes dec(400000);
    u32 pn = 0;
    u8 *pl = decryptMessage(key, ctx, m->encMsgBuf, m->encLen, dec.data(), &pn, (u32)dec.size());
    ASSERT_NE(nullptr, pl);
    EXPECT_EQ(300008u, pn);
    // Eight bytes are skipped, for the code and the string length word, to reach the text.
    EXPECT_EQ(0, memcmp(pl + 8, text.data(), text.size()));
}

/* Field readers over a hand-made payload. */
class FieldReaderTest : public ::testing::Test {
protected:
    // Every reader test starts and ends at debug level 0. Tests that need the readers' debug lines
    // raise the level themselves.
    void SetUp() override { setDebugLevel(0); }
    void TearDown() override { setDebugLevel(0); }
};

TEST_F(FieldReaderTest, IntegersAndBytes)
{
    // The input is read in this order: a 4-byte code, a 2-byte 0x0102, an 8-byte value with high
    // word 1 and low word 2, a 1-byte flag, then three raw bytes. All 19 bytes are consumed.
    Bytes in = fromHex("e1e7e63e" "0102" "0000000100000002" "01" "aabbcc");
    const u8 *cur = in.data();
    u32 left = (u32)in.size();
    u32 v32;
    u16 v16;
    u64 v64;
    u8 flag, three[3];
    // The readers log each value only at a raised debug level. Level 9 makes the lines checked
    // below appear.
    setDebugLevel(9);
    LogCapture log;
    ASSERT_EQ(0, readRequestUINT32("code", &v32, &cur, &left));
    ASSERT_EQ(0, readRequestUINT16("port", &v16, &cur, &left));
    ASSERT_EQ(0, readRequestUINT64("blocks", &v64, &cur, &left));
    ASSERT_EQ(0, readRequestBoolean("seed", &flag, &cur, &left));
    ASSERT_EQ(0, readRequestBytes("sum", three, 3, &cur, &left));
    EXPECT_EQ(PROT_ECHO_REQUEST, v32);
    EXPECT_EQ(0x0102, v16);
    EXPECT_EQ(0x0000000100000002ull, v64);
    EXPECT_EQ(1, flag);
    EXPECT_EQ("aabbcc", toHex(three, 3));
    EXPECT_EQ(0u, left);
    EXPECT_EQ(in.data() + in.size(), cur);
    // Values are read big-endian. 0x0102 is 258, and 0x0000000100000002 is 2^32 + 2 = 4294967298.
    EXPECT_TRUE(log.contains("readRequestUINT32: code: 3790071358"));
    EXPECT_TRUE(log.contains("readRequestUINT16: port: 258"));
    EXPECT_TRUE(log.contains("readRequestUINT64: blocks: 4294967298"));
    EXPECT_TRUE(log.contains("readRequestBoolean: seed: 1"));
}

TEST_F(FieldReaderTest, Refusals)
{
    // Every reader below asks for more than the three bytes given. On each refusal the cursor and
    // count must stay unchanged. The messages differ: the string and boolean readers name a
    // backup/restore request, and a null name becomes "Unknown variable".
    Bytes in = fromHex("010203");
    struct Case {
        const char *name;
        int (*read)(const u8 **cur, u32 *left);
        const char *message;
    } cases[] = {
        {"u32 with 3 bytes left",
         [](const u8 **c, u32 *l) { u32 v; return readRequestUINT32("version", &v, c, l); },
         "version not found in request, ran out of input"},
        {"u64", [](const u8 **c, u32 *l) { u64 v; return readRequestUINT64("size", &v, c, l); },
         "size not found in request, ran out of input"},
        {"no name", [](const u8 **c, u32 *l) { u32 v; return readRequestUINT32(nullptr, &v, c, l); },
         "Unknown variable not found in request, ran out of input"},
        {"no destination",
         [](const u8 **c, u32 *l) { return readRequestUINT16("port", nullptr, c, l); },
         "port readrequest given NULL destination"},
        {"bytes", [](const u8 **c, u32 *l) { u8 b[4]; return readRequestBytes("md5", b, 4, c, l); },
         "md5 not found in request, ran out of input"},
        {"string",
         [](const u8 **c, u32 *l) { char *s; return readRequestString("path", &s, 4, c, l); },
         "path not found in server backup/restore request, ran out of input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u8 *cur = in.data();
        u32 left = 3;
        LogCapture log;
        EXPECT_EQ(1, c.read(&cur, &left));
        EXPECT_EQ(c.message, log.only());
        EXPECT_EQ(in.data(), cur);
        EXPECT_EQ(3u, left);
    }
    // With zero bytes left, even the 1-byte boolean read is refused.
    const u8 *cur = in.data() + 3;
    u32 left = 0;
    u8 flag;
    LogCapture log;
    EXPECT_EQ(1, readRequestBoolean("seed", &flag, &cur, &left));
    EXPECT_EQ("seed not found in server backup/restore request, ran out of input", log.only());
}

/* An EncMsg whose decrypted payload is set by hand. */
struct PayloadMsg {
    // The EncMsg is zeroed and its cursor points into this object's own bytes. The readers
    // therefore see exactly this payload as already decrypted, with nothing else set.
    explicit PayloadMsg(const Bytes &payload) : bytes(payload)
    {
        memset(&m, 0, sizeof m);
        m.cur = bytes.data();
        m.avail = (u32)bytes.size();
    }
    Bytes bytes;
    EncMsg m;
};

TEST_F(FieldReaderTest, StringsAndSecrets)
{
    /* "user" then the password "s3cr3t-pw" then 4 bytes too few. */
    Bytes in = fromHex("00000004" "75736572" "00000009" "7333637233742d7077" "00000008" "41424344");
    PayloadMsg pm(in);
    setDebugLevel(9);
    LogCapture log;
    // rest starts as non-null so that the check below proves a failed read sets it to null.
    char *user = nullptr, *pass = nullptr, *rest = (char *)1;
    ASSERT_EQ(0, encMsgReadString(&pm.m, "username", &user));
    // The NoLog reader must log neither the text nor its length. The loop below checks every line
    // for "s3cr3t" and for ": 9".
    ASSERT_EQ(0, encMsgReadStringNoLog(&pm.m, "password", &pass));
    EXPECT_STREQ("user", user);
    EXPECT_STREQ("s3cr3t-pw", pass);
    EXPECT_TRUE(log.contains("readRequestString: username: user"));
    EXPECT_TRUE(log.contains("readRequestUINT32: strLen: 4"));
    for (auto &l : log.all()) {
        EXPECT_EQ(std::string::npos, l.second.find("s3cr3t")) << l.second;
        EXPECT_EQ(std::string::npos, l.second.find(": 9")) << l.second;
    }
    free(user);
    free(pass);

    /* The length word is consumed; the text is not there. */
    log.clear();
    // The third length word says 8, but only 4 bytes follow. The length word is consumed anyway,
    // and the text read fails, leaving avail at 4.
    EXPECT_EQ(1, encMsgReadString(&pm.m, "dbname", &rest));
    EXPECT_EQ(nullptr, rest);
    EXPECT_EQ("dbname not found in server backup/restore request, ran out of input", log.last());
    EXPECT_EQ(4u, pm.m.avail);
    EXPECT_FALSE(encMsgAtEnd(&pm.m));
    u32 v;
    // Reading the four remaining bytes as a UINT32 is what brings the message to its end.
    EXPECT_EQ(0, encMsgReadUINT32NoLog(&pm.m, "x", &v));
    EXPECT_TRUE(encMsgAtEnd(&pm.m));
}

TEST_F(FieldReaderTest, ExpectCode)
{
    // The payload is a matching code, a different code, and then only two bytes.
    PayloadMsg pm(fromHex("e1e7e5f1" "e1e7e5f6" "0000"));
    LogCapture log;
    EXPECT_EQ(0, encMsgExpectCode(&pm.m, PROT_REQUEST_OK));
    // A mismatched code is still consumed. That is why the third call finds two bytes left and
    // fails to read any code at all.
    EXPECT_EQ(1, encMsgExpectCode(&pm.m, PROT_REQUEST_OK));
    EXPECT_EQ("expected value (0xe1e7e5f1) does not match actual value (0xe1e7e5f6)", log.last());
    EXPECT_EQ(1, encMsgExpectCode(&pm.m, PROT_REQUEST_OK));
    EXPECT_EQ("Error while reading expected code (e1e7e5f1) ", log.last());
    EXPECT_TRUE(log.contains("code_read not found in request, ran out of input"));
}

} // namespace

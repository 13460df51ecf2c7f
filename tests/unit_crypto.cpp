// The crypto service. The RSA calls read their key files from the working
// directory, so every test runs in a fresh temporary folder of its own.
#include "harness.h"
#include "secretkey_union.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

SecretKeyUnion* crypto() { return SecretKeyUnion::getSingleTon(); }

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int openDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int count = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') count++;
    closedir(d);
    return count;
}

// Writes private.pem protected by a pass phrase, as an operator might.
void writeEncryptedPrivateKey(const std::string& dir) {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    ASSERT_NE(pkey, nullptr);
    FILE* fp = fopen((dir + "/private.pem").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    char phrase[] = "open sesame";
    EXPECT_EQ(PEM_write_PrivateKey(fp, pkey, EVP_aes_128_cbc(), nullptr, 0, nullptr, phrase), 1);
    fclose(fp);
    EVP_PKEY_free(pkey);
}

// An 8200-bit key made of five primes: as large as the refusal needs, and
// generated in a second or two instead of the better part of a minute.
void writeOversizedKeyPair(const std::string& dir) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* pkey = nullptr;
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 8200), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 5), 1);
    ASSERT_EQ(EVP_PKEY_keygen(ctx, &pkey), 1);
    EVP_PKEY_CTX_free(ctx);
    FILE* priv = fopen((dir + "/private.pem").c_str(), "w");
    FILE* pub = fopen((dir + "/public.pem").c_str(), "w");
    ASSERT_TRUE(priv && pub);
    EXPECT_EQ(PEM_write_PrivateKey(priv, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(PEM_write_PUBKEY(pub, pkey), 1);
    fclose(priv);
    fclose(pub);
    EVP_PKEY_free(pkey);
}

class Rsa : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        dir = harness::makeTempDir("crypto");
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(home), 0);
        harness::removeTree(dir);
    }

    // Decodes a block; the plaintext, or "<-1>" when decoding failed.
    std::string decode(const std::string& block, int* lenAfter = nullptr) {
        unsigned char out[2048];
        memset(out, 0, sizeof out);
        int len = static_cast<int>(block.size());
        int n = crypto()->rsaDecode(bytes(block), out, len);
        if (lenAfter) *lenAfter = len;
        return n < 0 ? "<" + std::to_string(n) + ">" : std::string(reinterpret_cast<char*>(out), n);
    }
    std::string encode(const std::string& plain, int* result = nullptr, int* lenAfter = nullptr) {
        unsigned char out[2048];
        int len = static_cast<int>(plain.size());
        int n = crypto()->rsaEncode(bytes(plain), out, len);
        if (result) *result = n;
        if (lenAfter) *lenAfter = len;
        return n < 0 ? "" : std::string(reinterpret_cast<char*>(out), n);
    }

    char home[PATH_MAX];
    std::string dir;
};

using RsaDeath = Rsa;

TEST_F(Rsa, RoundTripsWithEitherPrivateKeyForm) {
    const std::string plain = harness::requestJson("dorvanek", "k3y");
    for (bool traditional : {false, true}) {
        harness::writeKeyPair(dir, 2048, traditional);
        std::string first = encode(plain);
        std::string second = encode(plain);
        ASSERT_EQ(first.size(), 256u);
        EXPECT_NE(first, second) << "PKCS #1 v1.5 encryption is randomised";
        EXPECT_EQ(decode(first), plain);
        EXPECT_EQ(decode(second), plain);
        EXPECT_EQ(decode(harness::encryptFor("public.pem", plain)), plain);
    }
}

TEST_F(Rsa, PlaintextLimitIsElevenBytesUnderTheModulus) {
    harness::writeKeyPair(dir);
    int result = 0, len = 0;
    EXPECT_EQ(encode(std::string(245, 'a'), &result, &len).size(), 256u);
    EXPECT_EQ(result, 256);
    EXPECT_EQ(len, 256);
    encode(std::string(246, 'a'), &result, &len);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(len, -1);
}

TEST_F(Rsa, BadBlocksFailAndLeaveLengthAlone) {
    harness::writeKeyPair(dir);
    std::string other = dir + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    harness::writeKeyPair(other);
    std::string valid = harness::encryptFor("public.pem", "hello");
    std::vector<std::string> bad = {
        std::string(256, '\x5a'),
        harness::encryptFor(other + "/public.pem", "hello"),
        valid + "x",  // longer than the modulus
        valid.substr(0, 255),
    };
    for (const std::string& block : bad) {
        int len = 0;
        EXPECT_EQ(decode(block, &len), "<-1>");
        EXPECT_EQ(len, static_cast<int>(block.size()));
    }
    EXPECT_EQ(decode(valid), "hello");
}

TEST_F(Rsa, MissingOrBrokenPublicKeyFailsWithoutTouchingLength) {
    unsigned char out[512];
    int len = 5;
    EXPECT_EQ(crypto()->rsaEncode(bytes("hello"), out, len), -1);
    EXPECT_EQ(len, 5);
    writeFile("public.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(crypto()->rsaEncode(bytes("hello"), out, len), -1);
    EXPECT_EQ(len, 5);
}

TEST_F(Rsa, ReplacedKeyFilesTakeEffectOnTheNextCall) {
    harness::writeKeyPair(dir);
    std::string oldBlock = harness::encryptFor("public.pem", "old");
    EXPECT_EQ(decode(oldBlock), "old");
    std::string oldPublic = encode("x");
    harness::writeKeyPair(dir);
    EXPECT_EQ(decode(harness::encryptFor("public.pem", "new")), "new");
    EXPECT_EQ(decode(oldBlock), "<-1>");
    EXPECT_EQ(decode(encode("again")), "again");
    EXPECT_EQ(decode(oldPublic), "<-1>");
}

TEST_F(Rsa, ManyCallsLeaveNoDescriptorOpen) {
    harness::writeKeyPair(dir);
    int before = openDescriptors();
    for (int i = 0; i < 100; i++) ASSERT_EQ(decode(encode("ping")), "ping");
    writeFile("public.pem", "garbage");
    for (int i = 0; i < 20; i++) encode("ping");
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Rsa, KeyLargerThan8192BitsIsRefused) {
    writeOversizedKeyPair(dir);
    std::string block = harness::encryptFor("public.pem", "hi");
    ASSERT_EQ(block.size(), 1025u);
    EXPECT_EQ(decode(block), "<-1>");
}

// The child must never wait for a pass phrase on a terminal: it has no
// controlling terminal, reads /dev/null, and an alarm ends it if it blocks.
void decodeDetached(const char* block, int len) {
    setsid();
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    alarm(10);
    unsigned char out[1024];
    SecretKeyUnion::getSingleTon()->rsaDecode(reinterpret_cast<const unsigned char*>(block), out, len);
    _exit(0);
}

TEST_F(RsaDeath, MissingPrivateKeyEndsTheProcess) {
    EXPECT_EXIT(decodeDetached("block", 5), testing::ExitedWithCode(255), "no private.pem");
}

TEST_F(RsaDeath, CorruptPrivateKeyEndsTheProcess) {
    writeFile("private.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_EXIT(decodeDetached("block", 5), testing::ExitedWithCode(255), "read private.pem failed");
}

TEST_F(RsaDeath, PassPhraseProtectedPrivateKeyEndsTheProcess) {
    writeEncryptedPrivateKey(dir);
    EXPECT_EXIT(decodeDetached("block", 5), testing::ExitedWithCode(255), "read private.pem failed");
}

// Encodes L bytes, checks the W + 8 bytes written and the round trip.
void checkDesRoundTrip(int L) {
    SCOPED_TRACE("L = " + std::to_string(L));
    unsigned char plain[32], cipher[40], back[40];
    for (int i = 0; i < 32; i++) plain[i] = static_cast<unsigned char>('A' + i);
    memset(cipher, 0xEE, sizeof cipher);
    memset(back, 0xEE, sizeof back);
    crypto()->desEncode(plain, cipher, "s3cret", L);
    int written = L / 8 * 8 + 8;
    for (int i = written; i < 40; i++) ASSERT_EQ(cipher[i], 0xEE) << "wrote past W + 8 at " << i;
    const unsigned char untouched[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_NE(memcmp(cipher + written - 8, untouched, 8), 0) << "final block not written";
    crypto()->desDecode(cipher, back, "s3cret", L);
    EXPECT_EQ(memcmp(back, plain, static_cast<size_t>(L)), 0);
    for (int i = L; i < 40; i++) ASSERT_EQ(back[i], 0xEE) << "wrote past L at " << i;
}

TEST(Des, CiphertextIsOneBlockMoreThanTheWholeBlocks) {
    for (int L : {0, 7, 8, 13, 16}) checkDesRoundTrip(L);
}

TEST(Digests, KnownAnswers) {
    // DES_string_to_key("keyreg-test") is b040d98615eccb6d; the block was
    // checked with the openssl command line (des-ecb, no padding).
    unsigned char plain[] = "ABCDEFGH";
    unsigned char cipher[16];
    const unsigned char expected[8] = {0xf8, 0x40, 0xa6, 0x0f, 0x39, 0xa3, 0x5f, 0x67};
    crypto()->desEncode(plain, cipher, "keyreg-test", 8);
    EXPECT_EQ(memcmp(cipher, expected, 8), 0);
    char empty[] = "";
    char abc[] = "abcdef";
    EXPECT_EQ(crypto()->getShaValue(empty, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto()->getShaValue(abc, 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Des, IsPlainEcbUnderTheKeyText) {
    unsigned char plain[] = "ABCDEFGHabcdefghABCDEFGH";
    unsigned char cipher[32], back[24];
    crypto()->desEncode(plain, cipher, "", 24);
    EXPECT_EQ(memcmp(cipher, cipher + 16, 8), 0);
    EXPECT_NE(memcmp(cipher, cipher + 8, 8), 0);
    crypto()->desDecode(cipher, back, "not empty", 24);
    EXPECT_NE(memcmp(back, plain, 8), 0) << "another key text must give other bytes";
}

TEST(Des, WorksInPlaceAndWholeBlocksEndInZeroFiller) {
    unsigned char buf[24] = "thirteen byte";
    crypto()->desEncode(buf, buf, "key", 13);
    EXPECT_NE(memcmp(buf, "thirteen byte", 13), 0);
    unsigned char whole[16];
    crypto()->desDecode(buf, whole, "key", 16);
    EXPECT_EQ(memcmp(whole, "thirteen byte\0\0\0", 16), 0);
    crypto()->desDecode(buf, buf, "key", 13);
    EXPECT_EQ(memcmp(buf, "thirteen byte", 13), 0);
}

TEST(RandString, LengthIsOneLessThanN) {
    EXPECT_EQ(crypto()->getRandString(1), "");
    EXPECT_EQ(crypto()->getRandString(0), "");
    EXPECT_EQ(crypto()->getRandString(-5), "");
    EXPECT_EQ(crypto()->getRandString(2).size(), 1u);
    EXPECT_EQ(crypto()->getRandString(17).size(), 16u);
}

TEST(RandString, UsesEveryClassAndNothingElse) {
    const std::string punctuation = "~!@#$%^&*()-+{}[]";
    std::string s = crypto()->getRandString(2000);
    ASSERT_EQ(s.size(), 1999u);
    std::set<int> classes;
    std::set<char> marks;
    for (char c : s) {
        if (isdigit(static_cast<unsigned char>(c))) classes.insert(0);
        else if (isupper(static_cast<unsigned char>(c))) classes.insert(1);
        else if (islower(static_cast<unsigned char>(c))) classes.insert(2);
        else if (punctuation.find(c) != std::string::npos) {
            classes.insert(3);
            marks.insert(c);
        } else {
            ADD_FAILURE() << "unexpected character " << static_cast<int>(c);
        }
    }
    EXPECT_EQ(classes.size(), 4u);
    EXPECT_EQ(marks.size(), punctuation.size());
}

TEST(RandString, SameSecondGivesSameString) {
    for (int attempt = 0; attempt < 3; attempt++) {
        time_t start = time(nullptr);
        std::string a = crypto()->getRandString(17);
        std::string b = crypto()->getRandString(17);
        if (time(nullptr) != start) continue;
        EXPECT_EQ(a, b);
        return;
    }
    GTEST_SKIP() << "every attempt straddled a second";
}

TEST(Singleton, RacingFirstCallsGetTheSameObject) {
    std::atomic<bool> go{false};
    std::vector<SecretKeyUnion*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = SecretKeyUnion::getSingleTon();
        });
    go = true;
    for (std::thread& t : threads) t.join();
    for (SecretKeyUnion* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(SecretKeyUnion::getSingleTon(), seen[0]);
}

TEST(Singleton, SecretKeyIsNineCharactersInTheObjectItself) {
    char* key = crypto()->getSecretKey();
    EXPECT_EQ(key, crypto()->getSecretKey());
    EXPECT_EQ(key, crypto()->secretKey);
    EXPECT_EQ(strlen(key), 9u);
    EXPECT_EQ(key[9], '\0');
}

}  // namespace

// The telnet NVT filter as a byte script: what comes in from the line, what
// the program gets, and what goes back to the client.
#include "pc/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pc;
using namespace pc::telnet;

using Bytes = std::vector<uint8_t>;

Bytes cmd(uint8_t verb, uint8_t opt) { return {IAC, verb, opt}; }
// Joins the pieces in order, so a case can mix text, commands and raw bytes in one stream.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A literal passed here ends at its first NUL, which is why the cases add NUL as a separate piece.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Filtered {
    Bytes data, reply;
};
// The result is new on each call while the filter keeps its state, so a caller that feeds in
// pieces has to add up the results itself.
Filtered feed(TelnetFilter& f, const Bytes& in) {
    Filtered r;
    f.fromLine(in.data(), in.size(), r.data, r.reply);
    return r;
}

constexpr uint8_t OPT_TTYPE = 24, OPT_NAWS = 31, OPT_LINEMODE = 34;

TEST(TelnetTest, GreetingOffersEchoSgaBinary) {
    TelnetFilter f;
    Bytes g;
    f.greeting(g);
    EXPECT_EQ(g, cat({cmd(WILL, OPT_ECHO), cmd(WILL, OPT_SGA), cmd(WILL, OPT_BINARY), cmd(DO, OPT_SGA),
                      cmd(DO, OPT_BINARY)}));
    // The client's agreement is taken without a further answer.
    Filtered r = feed(f, cat({cmd(DO, OPT_ECHO), cmd(DO, OPT_SGA), cmd(DO, OPT_BINARY), cmd(WILL, OPT_SGA),
                         cmd(WILL, OPT_BINARY)}));
    EXPECT_TRUE(r.reply.empty());
    EXPECT_TRUE(r.data.empty());
    // DO from the client switches on an option on our side, and WILL switches one on at the
    // client's side. BINARY is therefore tracked twice, once for each direction.
    EXPECT_TRUE(f.localEnabled(OPT_ECHO));
    EXPECT_TRUE(f.localEnabled(OPT_BINARY));
    EXPECT_TRUE(f.remoteEnabled(OPT_SGA));
    EXPECT_TRUE(f.remoteEnabled(OPT_BINARY));
}

TEST(TelnetTest, NegotiationAnswers) {
    // A client that speaks first, without our greeting.
    struct Case {
        const char* what;
        // An empty reply means that the filter must stay silent. Answering a command that changes
        // nothing could keep two peers replying to each other forever.
        Bytes in, reply;
    } cases[] = {
        {"DO ECHO is accepted", cmd(DO, OPT_ECHO), cmd(WILL, OPT_ECHO)},
        {"DO SGA is accepted", cmd(DO, OPT_SGA), cmd(WILL, OPT_SGA)},
        {"DO BINARY is accepted", cmd(DO, OPT_BINARY), cmd(WILL, OPT_BINARY)},
        {"WILL SGA is accepted", cmd(WILL, OPT_SGA), cmd(DO, OPT_SGA)},
        {"WILL BINARY is accepted", cmd(WILL, OPT_BINARY), cmd(DO, OPT_BINARY)},
        {"WILL ECHO from the client is refused", cmd(WILL, OPT_ECHO), cmd(DONT, OPT_ECHO)},
        {"WILL TTYPE is refused", cmd(WILL, OPT_TTYPE), cmd(DONT, OPT_TTYPE)},
        {"WILL NAWS is refused", cmd(WILL, OPT_NAWS), cmd(DONT, OPT_NAWS)},
        {"DO LINEMODE is refused", cmd(DO, OPT_LINEMODE), cmd(WONT, OPT_LINEMODE)},
        {"DONT for an option we never did: silence", cmd(DONT, OPT_ECHO), {}},
        {"WONT for an option never on: silence", cmd(WONT, OPT_SGA), {}},
        {"asked twice, answered once", cat({cmd(DO, OPT_ECHO), cmd(DO, OPT_ECHO)}), cmd(WILL, OPT_ECHO)},
        {"DO then DONT", cat({cmd(DO, OPT_SGA), cmd(DONT, OPT_SGA)}), cat({cmd(WILL, OPT_SGA), cmd(WONT, OPT_SGA)})},
        {"WILL then WONT", cat({cmd(WILL, OPT_BINARY), cmd(WONT, OPT_BINARY)}),
         cat({cmd(DO, OPT_BINARY), cmd(DONT, OPT_BINARY)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own filter, because option state persists: after one accepted DO
        // ECHO, a second one gets no answer.
        TelnetFilter f;
        Filtered r = feed(f, c.in);
        EXPECT_EQ(r.reply, c.reply);
        EXPECT_TRUE(r.data.empty());
    }
}

TEST(TelnetTest, RefusedGreetingIsNotAskedAgain) {
    TelnetFilter f;
    Bytes g;
    f.greeting(g);
    // DONT ECHO refuses our WILL ECHO, and WONT BINARY refuses our DO BINARY. Both settle requests
    // that the greeting left open, so they end the exchange instead of starting one.
    Filtered r = feed(f, cat({cmd(DONT, OPT_ECHO), cmd(WONT, OPT_BINARY)}));
    EXPECT_TRUE(r.reply.empty()) << "a refusal of our own request needs no answer";
    EXPECT_FALSE(f.localEnabled(OPT_ECHO));
    EXPECT_FALSE(f.remoteEnabled(OPT_BINARY));
}

TEST(TelnetTest, DataFiltering) {
    struct Case {
        const char* what;
        Bytes in;
        // A string with an explicit length can hold the lone NUL. The 0xFF case is written as two
        // adjacent literals because the hex escape would otherwise take the following b as another
        // digit.
        std::string data;
    } cases[] = {
        {"plain text passes", text("hello"), "hello"},
        {"IAC IAC is one 0xFF", cat({text("a"), {IAC, IAC}, text("b")}), "a\xFF" "b"},
        {"commands vanish", cat({text("a"), {IAC, NOP}, {IAC, GA}, {IAC, 246}, text("b")}), "ab"},
        {"negotiation vanishes", cat({text("x"), cmd(DO, OPT_TTYPE), text("y")}), "xy"},
        {"subnegotiation vanishes", cat({text("1"), {IAC, SB, OPT_NAWS, 0, 80, 0, 24, IAC, SE}, text("2")}), "12"},
        {"IAC IAC inside SB stays inside", cat({{IAC, SB, OPT_TTYPE, IAC, IAC, 'v', IAC, SE}, text("z")}), "z"},
        {"a command ends a broken SB", cat({{IAC, SB, OPT_TTYPE, 'x', IAC, NOP}, text("q")}), "q"},
        {"CR NUL is CR", cat({text("a\r"), {NUL}, text("b")}), "a\rb"},
        {"CR LF is CR", text("a\r\nb"), "a\rb"},
        {"CR CR LF is CR CR", text("\r\r\n"), "\r\r"},
        {"a lone NUL is data", cat({text("a"), {NUL}}), std::string("a\0", 2)},
        {"LF without CR is data", text("a\nb"), "a\nb"},
        {"stray SE is nothing", cat({{IAC, SE}, text("k")}), "k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TelnetFilter f;
        Filtered r = feed(f, c.in);
        // Only the data is compared here; the negotiation case also produces a refusal in r.reply,
        // which this test leaves unchecked.
        EXPECT_EQ(std::string(r.data.begin(), r.data.end()), c.data);
    }
}

TEST(TelnetTest, SequencesSplitAcrossReads) {
    Bytes all = cat({text("a"), cmd(DO, OPT_ECHO), {IAC, IAC}, text("\r"), {NUL},
                     {IAC, SB, OPT_NAWS, 1, 2, IAC, SE}, text("b")});
    TelnetFilter f;
    Filtered total;
    // Feeding one byte per call puts a call boundary at every possible place: after IAC, between
    // verb and option, inside the subnegotiation and between CR and NUL. The filter must therefore
    // carry its parsing state from call to call, and still answer DO ECHO just once.
    for (uint8_t b : all) {
        Filtered r = feed(f, {b});
        total.data.insert(total.data.end(), r.data.begin(), r.data.end());
        total.reply.insert(total.reply.end(), r.reply.begin(), r.reply.end());
    }
    EXPECT_EQ(std::string(total.data.begin(), total.data.end()), "a\xFF\rb");
    EXPECT_EQ(total.reply, cmd(WILL, OPT_ECHO));
}

TEST(TelnetTest, BinaryInputKeepsCrNul) {
    TelnetFilter f;
    // WILL BINARY concerns the bytes the client sends, so it turns off the CR handling on input.
    // Without it the same bytes would come out as a, CR, CR, with the NUL and the LF dropped.
    feed(f, cmd(WILL, OPT_BINARY));
    ASSERT_TRUE(f.remoteEnabled(OPT_BINARY));
    Filtered r = feed(f, cat({text("a\r"), {NUL}, text("\r\n")}));
    EXPECT_EQ(r.data, cat({text("a\r"), {NUL}, text("\r\n")}));
}

TEST(TelnetTest, JunkSubnegotiationIsBounded) {
    // An SB that never ends: after the limit the rest is data again, and
    // nothing of it was kept.
    TelnetFilter f;
    Bytes junk = {IAC, SB, OPT_TTYPE};
    // The limit counts the bytes after the option code: exactly SB_LIMIT of them are swallowed,
    // and the very next byte is data again.
    junk.insert(junk.end(), TelnetFilter::SB_LIMIT, 'j');
    Filtered r = feed(f, junk);
    EXPECT_TRUE(r.data.empty());
    r = feed(f, text("after"));
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "after");
}

TEST(TelnetTest, NegotiationStormAnswersAtMostWhatCame) {
    TelnetFilter f;
    Bytes storm;
    for (int i = 0; i < 2000; ++i) {
        // Since 256 is even, odd options only ever get DO and even ones only DONT. Option 255 has
        // the same value as IAC, so the filter must take it as the option byte and not as the
        // start of a new command.
        Bytes c = cmd(i % 2 ? DO : DONT, uint8_t(i % 256));
        storm.insert(storm.end(), c.begin(), c.end());
    }
    Filtered r = feed(f, storm);
    // An answer is as long as a command, three bytes, so replies stay within the 6000 bytes
    // received if no command draws more than one.
    EXPECT_LE(r.reply.size(), storm.size());
    EXPECT_TRUE(r.data.empty());
}

TEST(TelnetTest, OutputDoublesIacAndPadsBareCr) {
    struct Case {
        const char* what;
        bool binary;
        Bytes in, out;
    } cases[] = {
        {"0xFF doubled", false, {'a', IAC, 'b'}, {'a', IAC, IAC, 'b'}},
        {"CR LF untouched", false, text("x\r\n"), text("x\r\n")},
        {"bare CR gets NUL", false, text("\rA"), {CR, NUL, 'A'}},
        {"CR before IAC", false, {CR, IAC}, {CR, NUL, IAC, IAC}},
        {"binary: CR as is", true, text("\rA"), text("\rA")},
        {"binary: 0xFF still doubled", true, {IAC}, {IAC, IAC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TelnetFilter f;
        // DO BINARY switches our sending side, the one toLine looks at; the WILL used in the input
        // test would not do. The filter's reply is ignored here.
        if (c.binary) feed(f, cmd(DO, OPT_BINARY));
        Bytes out;
        // Padding depends on the byte after the CR: LF leaves it alone, anything else puts a NUL
        // between. In the CR, IAC case the NUL comes first and the 0xFF is then doubled, giving
        // four bytes from two.
        f.toLine(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace

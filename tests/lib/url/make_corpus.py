#!/usr/bin/env python3
"""Writes corpus.jsonl: one JSON string per line, the inputs of the differential URL test.

The hand-written part lists edge cases one by one; the generated part combines schemes, hosts,
paths and suffixes so that every rule meets every kind of URL. Run it again after editing."""
import itertools
import json
import pathlib

HAND_WRITTEN = [
    # schemes
    "HTTP://a", "hTtPs://a/", "ws://a", "wss://a:443/", "ftp://a:21/", "ftp://a:22", "ws://a:80", "wss://a:80",
    "a+b-c.d://x", "1http://a", "+a:x", "://a", "http:a", "http:/a", "http:\\\\a\\b", "http:///a", "http:////a",
    "https:\\/a", "h\u00e9://a", "ht_tp://a",
    # file URLs
    "file:a", "file:/a", "file:\\a", "file:///a", "file:////a", "file://///a", "file://a/b", "file://A/b",
    "file://localhost", "file://LOCALHOST/x", "file://localhost:80/x", "file:///C:/a/../..", "file:///C|/a",
    "file:/C|/a", "file:C|/a", "file:c:", "file://c:/a", "file:///C:/../../x", "file:///c:/./.", "file:///c/..",
    "file://host/C|/x", "file:..", "file:./x", "file:?q", "file:#f", "file://h?q#f", "file://[::1]/x",
    "file://1.2.3/", "file://%41/", "file://C|", "file:///C:", "file:///C:/..", "file:///ab:/x", "file:///C:x/..",
    "file:\\\\host\\share\\x", "file://local host/", "file:/.//x", "file:///./C:/x", "file:///1:/x",
    # whitespace and controls
    " \t http://a/ \n", "\u0000http://a\u001f", "ht\ttp://a", "http://a\n.b/", "http://a/b c", "http://a/b\u0000c",
    "http://a/?\u0001", "http://a/#\u007f", "http://a/\u0080", "http://a/\r\nb", "http://a/ \u00a0",
    # hosts and IPv4
    "http://EXAMPLE.COM", "http://ex%41mple.com", "http://%30", "http://0", "http://0x", "http://0x.0x.0",
    "http://1.2.3.4.", "http://1.2.3.4..", "http://1.2.3", "http://1.2", "http://1", "http://256", "http://256.256",
    "http://0377.0xff.255.1", "http://0x100000000", "http://4294967295", "http://4294967296", "http://1.2.3.4.5",
    "http://1.2.3.4.5.", "http://a.1.2.3.4", "http://a.1", "http://1.a", "http://0x1g", "http://09", "http://08.com",
    "http://1.2.3.0x", "http://foo.0x", "http://foo.09", "http://foo.09.", "http://0X7F.0.0.1", "http://00000000001",
    "http://0xffffffffffffffffffff", "http://999999999999999999999", "http://1.256.3", "http://1.2.65536",
    "http://1.0x10000", "http://0.0.0.0x100", "http://.1.2.3", "http://1..2", "http://%31.%32.%33.%34",
    "http://a.b.c.", "http://.", "http://..", "http://a..b", "http://%2e",
    # IPv6
    "http://[::]", "http://[::1]", "http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8:9]", "http://[1::2::3]",
    "http://[:1]", "http://[1:]", "http://[1:0:0:2:0:0:0:3]", "http://[0:0:1:0:0:1:0:0]", "http://[ABCD::]",
    "http://[0:0:0:0:0:ffff:1.2.3.4]", "http://[::1.2.3.4x]", "http://[::1.2.3]", "http://[::1.2.3.04]",
    "http://[::1.2.3.256]", "http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:7:1.2.3.4]", "http://[::1]:80",
    "http://[::1", "http://::1]", "http://[::1]x", "http://[12345::]", "http://[::%31]", "http://[0000:0000::0001]",
    "http://[1:0:0:0:0:0:0:0]", "http://[0:1:0:1:0:1:0:1]", "http://[::ffff:127.0.0.1]", "http://[1.2.3.4]",
    "http://[::1.]", "http://[::.1.2.3]", "http://[]", "http://[:]", "http://[:::]", "http://[1:2:3:4:5:6:7::]",
    "http://[::1:2:3:4:5:6:7]", "http://[1:2:3:4::5:6:7:8]", "http://a[::1]",
    # forbidden code points and credentials
    "http://a b/", "http://a<b", "http://a>b", "http://a^b", "http://a|b", "http://a%b", "http://a%25b",
    "http://a%00b", "http://a%7f", "http://a\u007fb", "http://a[b", "http://a]b", "http://a@b@c/",
    "http://a:b@c:d@e/", "http://@a/", "http://a@/", "http://:@a/", "http://user:@a/", "http://:pass@a/",
    "http://u%40:p%3A@a/", "http://u n:p<>@a/", "http://a:b:c@d/", "http://\u00fc:\u00fc@a/",
    "http://a/b@c/", "http://u;=[]^|:p@a/", "http://a#@b/", "http://a?@b/", "http://a%40b@c/", "http://a_b.c/",
    "http://a*b/", "http://a'b/", "http://a!$&()+,;=b/", "http://a`b/", "http://a{b}/", "http://a\"b/",
    # ports
    "http://a:80", "http://a:080", "http://a:00000000000000080", "http://a:65535", "http://a:65536", "http://a:8x",
    "http://a: 8", "http://a:/", "http://a:?q", "https://a:443", "https://a:80", "foo://a:80", "foo://a:",
    "http://:80/", "foo://:80/", "http://a:0", "http://a:99999999999999999999", "http://a:-1", "http://a:+1",
    "http://a:1:2", "ws://a:443", "wss://a:0443", "ftp://a:0021", "file://a:1/",
    # international domain names
    "http://\u00c9XAMPLE.com", "http://fa\u00df.de", "http://\u00df.com", "http://\u65e5\u672c.jp",
    "http://xn--wgv71a.jp", "http://XN--ZCA.com", "http://xn--a.com", "http://a.xn--/", "http://xn--/",
    "http://a\u3002b\uff0ec\uff61d", "http://\uff21.com", "http://%C3%A9.com", "http://%E3%80%82", "http://\u00ad",
    "http://a\u00adb.com", "http://\u0130.com", "http://\u03a3.com", "http://\u00e0.\u00e9/",
    "http://%ef%bc%85.com", "http://\uff05\uff14\uff11.com", "http://%zz.com", "http://%c3.com",
    "http://a-.com", "http://-a.com", "http://ab--c.com", "http://a_b.com", "http://\u2488.com",
    "http://\u0661.com", "http://xn--ls8h.la", "http://\u00e9\u0301.com", "http://e\u0301.com",
    "http://a\u00e9-.com", "http://-\u00e9.com", "http://ab--\u00e9.com", "http://-\u00e9-.com", "http://xn----bga.com",
    "http://\u00e9\u0000x/", "http://b\u00fccher\u0000.de/", "http://\u00e9%00x/", "http://\u00e9\u007f/",
    "http://b\u00fc&f.com", "http://xn--b&f-hoa.com", "http://XN--B=F-HOA.com", "http://xn--b&f-hob.com",
    "http://\u00fc=x,y;z$.com", "http://-b\u00fcc\uff61-b\u00fc&f", "http://XN--AB---EPA.com",
    "http://xn--ab--9ca.com", "http://xn--a-.com", "http://\u216b.com", "http://\ufb00.com",
    # symbols and emoji, which UTS #46 maps and allows (IDNA2008 alone would not)
    "http://\u2603.net/", "http://xn--n3h.net/", "http://XN--N3H.NET/", "http://\u2665.\u221e/", "http://\u2260.com/",
    "http://\u2474.com/", "http://\U0001f4a9.la/", "http://\U0001f44d\U0001f3fd.com/", "http://\U0001f1e9\U0001f1ea/",
    "http://\u2603\ufe0f.net/", "http://-\u2603-.net/", "http://\u2603--x.net/", "http://\u2603.xn--n3h.net/",
    "http://\U0001f468\u200d\U0001f469.com/", "http://xn--n3h-.net/", "http://xn--\u2603.net/",
    # no DNS length limits: labels over 63 and names over 253 octets, through the ASCII and IDNA paths
    "http://" + "a" * 64 + ".com/", "http://\u00e9" + "a" * 70 + ".com/", "http://xn--" + "a" * 70 + "-9hf.com/",
    "http://" + ".".join(["a" * 63] * 4) + "a/", "http://" + ".".join(["\u00e9" * 40] * 8) + "/",
    "http://\u2603" + ".a" * 130 + "/",
    # the Bidi rule, CONTEXTJ, leading combining marks, labels that decode to "xn--"
    "http://\u05d0\u05d1-.com/", "http://\u05d0\u05d1.com/", "http://xn--4db.com/", "http://xn----zhcd.com/",
    "http://a\u05d0.com/", "http://1\u05d0.com/", "http://\u05d0\u05d11.com/", "http://\u05d01a.com/",
    "http://\u05d0.1.com/", "http://\u00e9.\u05d0/", "http://\u0627\u0661\u06f1.com/", "http://a\u200cb.com/",
    "http://\u0915\u094d\u200d\u0937.com/", "http://\u0915\u094d\u200c\u0937.com/", "http://\u0301a.com/",
    "http://xn--xn--a-ecp.com/", "http://xn--a-ecp.com/", "http://\u00df.\u03c2.com/", "http://\u3164.com/",
    # paths
    "http://a/b/../c", "http://a/b/./c", "http://a/b/%2e/c", "http://a/b/%2E%2e/c", "http://a/b/.%2e",
    "http://a/..", "http://a/../../..", "http://a/b/..", "http://a/b/.", "http://a/b/...", "http://a/%2e%2e%2f",
    "http://a/./", "http://a/b\\c", "foo://a/b\\c", "http://a/\u00e4", "http://a/%", "http://a/%zz",
    "http://a/\"<>`{}|^", "http://a/#?", "http://a/?#", "http://a?", "http://a#", "http://a/;p?q",
    "http://a/b?c/../d", "http://a/%2f", "http://a/.%2E/..%2e", "http://a/b/..\\c", "http://a/b/.\\c",
    "http://a/b/%2e%2", "http://a/ /./", "http://a/b//c", "http://a//", "http://a/[]", "http://a/'", "http://a/\\\\",
    # queries
    "http://a/?'\"<> `{}", "foo://a/?'\"<>", "http://a/?\u00e4", "http://a/?#frag", "http://a/??", "http://a/?a=b&c",
    "http://a/?%", "http://a/?%zz%41", "foo:x?'", "http://a/?\\", "http://a/?^|[]",
    # fragments
    "http://a/#\"<>` {}|", "http://a/##", "http://a/#\u00e4", "http://a/#\u0000", "http://a/#%", "http://a/#'",
    "foo:#\"`", "http://a/#?\\",
    # non-special schemes
    "foo:bar", "foo:/bar", "foo://bar", "foo:///bar", "foo:////bar", "foo://bar/../..", "foo:/../..", "foo:/./x",
    "foo:/.//x", "foo://h/.//x", "foo:/..//x", "foo:", "foo://", "foo:///", "foo:?q", "foo:#f", "foo: bar",
    "foo:ba r", "javascript:alert(1)", "mailto:a@b.com", "data:text/plain,hello world", "urn:isbn:123",
    "sc:\\../", "sc::", "sc:/:", "foo://a b/", "foo://a%20b/", "foo://\u00e4/", "foo://[::1]/", "foo://[x]/",
    "foo://a:b/", "foo://@/", "foo://u@a", "foo://a<b/", "foo://a^b/", "foo://a%/", "foo://1.2.3.4/",
    "foo://0x7f.1/", "foo://EXAMPLE/", "foo:\u0000x", "foo:/\u0000", "foo:x\u007f", "foo:x\u00e4", "foo:x y",
    "foo:x %20", "foo://a/%2e/b", "foo://a/./b/../c", "foo:/.", "foo:/..", "foo:/.//", "foo://a/..//b",
    "foo:a/../b", "foo:\u00e9", "web+demo:/.//not-a-host/", "web+demo:/..//not-a-host/", "non-spec:/.//p",
    "sc://\u00df/", "sc://%/", "sc://\u0000/", "sc://a\\b/", "sc://a|b/", "sc://u:p@h:1/p?q#f", "SC://H/P",
    # failures without a base
    "", " ", "a", "/a", "//a", "?a", "#a", "1:", "a!b:", "http://", "http://?", "http://#", "http:///",
    "https://@", "http://a:b@/", "http:// a/", "\u00e9:", "a b:c", "http", "http:", "https:", "ws:", "file",
]

# Inputs where Node.js (its URL library) and the Standard part ways, with the href the Standard gives
# (None: failure) and why. The differential test expects these values instead of Node's.
OVERRIDES = {
    "foo:/..": ("foo:/", "a final '..' leaves an empty segment; Node drops it only when the path was empty"),
    "foo:/../..": ("foo:/", "as above"),
    "foo://bar/../..": ("foo://bar/", "as above"),
    "foo://0x7F.1/./../..?{q}'`": ("foo://0x7F.1/?{q}'`", "as above"),
    "foo://a%2Eb/./../..": ("foo://a%2Eb/", "as above"),
    "foo://h:443/./../..": ("foo://h:443/", "as above"),
    "foo://\u00ff.com/./../..": ("foo://%C3%BF.com/", "as above"),
    "file:///C:x/..": ("file:///", "'C:x' is no drive letter, so '..' removes it"),
    "http://\u0661.com": (None, "the label starts with an Arabic number, which the Bidi Rule forbids"),
    "http://xn--a-.com": (None, "an xn-- label that decodes to ASCII only is an error in UTS #46 since 15.1"),
    "http://xn--n3h-.net/": (None, "as above"),
    "http://a\u05d0.com/": (None, "a label that starts left-to-right may not hold a right-to-left letter (Bidi Rule)"),
    "http://1\u05d0.com/": (None, "in a right-to-left name every label starts with L, R or AL (Bidi Rule)"),
    "http://\u05d0.1.com/": (None, "as above: the label '1' starts with a European number"),
    "http://xn--xn--a-ecp.com/": (None, "with CheckHyphens off a label must not start with 'xn--' once decoded"),
}

SCHEMES = ["http", "https", "ws", "wss", "ftp", "file", "foo"]
HOSTS = ["Example.COM", "0x7F.1", "[::FFFF:1.2.3.4]", "\u00ff.com", "a%2Eb", "", "u:p@h:8080", "h:443",
         "[0:0::1]:21", "192.168.0.1.", "b\u00fccher.de"]
PATHS = ["", "/a/../b", "/%2E/x", "\\x\\y", "/{a}", "/C:/..", "/a b/\u00e4/", "/./../.."]
SUFFIXES = ["", "?{q}'`", "#{f}`\""]


def generated():
    out = []
    for i, (scheme, host, path, suffix) in enumerate(itertools.product(SCHEMES, HOSTS, PATHS, SUFFIXES)):
        # A deterministic eighth of the product keeps the corpus a few hundred lines long while every
        # scheme, host, path and suffix still appears many times.
        if i % 8 == (len(host) + len(path)) % 8:
            out.append(f"{scheme}://{host}{path}{suffix}")
    return out


def main():
    seen = set()
    lines = []
    for text in HAND_WRITTEN + generated():
        if text not in seen:
            seen.add(text)
            if text in OVERRIDES:
                href, why = OVERRIDES[text]
                lines.append(json.dumps({"input": text, "href": href, "why": why}, ensure_ascii=True))
            else:
                lines.append(json.dumps(text, ensure_ascii=True))
    missing = set(OVERRIDES) - seen
    assert not missing, f"overrides for inputs not in the corpus: {missing}"
    target = pathlib.Path(__file__).with_name("corpus.jsonl")
    target.write_text("\n".join(lines) + "\n")
    print(f"{len(lines)} inputs written to {target}")


if __name__ == "__main__":
    main()

// Regenerates tests/unit/core/url_corpus.json: URL inputs (some with a base)
// and what Node's WHATWG URL class makes of them. The C++ parser's test
// compares every field; run this with Node whenever inputs are added:
//   node tools/url_corpus.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const O = 'https://app.tessaron.chat';

// Plain inputs, parsed without a base.
const absolute = [
  // the web-app origin and its pages
  O, `${O}/`, `${O}/app`, `${O}/app/channels/@me`, `${O}/apps`, `${O}/invite`, `${O}/invite/abc`,
  `${O}/login/anything`, `${O}/oauth2/authorize?client_id=1`, `${O}/developers/applications`,
  `${O}/Channels`, `${O}:443/app`, `${O}:8443/app`, `http://app.tessaron.chat/app`,
  `https://sub.app.tessaron.chat/app`, `https://APP.Tessaron.CHAT/app`, `https://app.tessaron.chat./app`,
  `${O}/app?x=1#frag`, `${O}/app/`, `${O}//app`, `${O}/./app`, `${O}/x/../app`, `${O}/%61pp`,
  `HTTPS://app.tessaron.chat/APP`, `https:app.tessaron.chat/app`, `https:/app.tessaron.chat/app`,
  `https:///app.tessaron.chat/app`, `https:\\\\app.tessaron.chat\\app`, `https://app.tessaron.chat\\app\\x`,
  // userinfo tricks
  'https://app.tessaron.chat@evil.example/', 'https://app.tessaron.chat:443@evil.example/',
  'https://user:pass@evil.example/', 'https://user@evil.example/', 'https://:pass@evil.example/',
  'https://@evil.example/', 'https://:@evil.example/', 'https://a@b@c.example/', 'https://a:b:c@d.example/',
  'https://evil.example\\@app.tessaron.chat/', 'https://evil.example#@app.tessaron.chat/',
  'https://evil.example?@app.tessaron.chat/', 'https://app.tessaron.chat%40evil.example/',
  'https://us er:pa ss@x.example/', 'https://u%zz@x.example/', 'https://ü:é@x.example/',
  'https://a"b<c>d`e{f}g|h^i@x.example/', 'https://a;b=c[d]e@x.example/', 'https://@/', 'https://user@/',
  'https://user:pass@', 'http://a:b@c:29/d', 'http://::@c@d:2', 'http://foo:💩@example.com/bar',
  // backslashes
  'http:\\\\example.com\\path\\to', 'http://example.com\\\\foo\\\\bar', 'file:\\\\server\\share\\x',
  'wss:\\\\example.com\\socket', 'non-special:\\\\example.com\\x', 'tessaron:\\\\channels\\1',
  // dot segments, encoded dots
  'http://example.com/a/b/../c', 'http://example.com/a/./b', 'http://example.com/../../../x',
  'http://example.com/a/%2e%2e/b', 'http://example.com/a/%2E%2E/b', 'http://example.com/a/.%2e/b',
  'http://example.com/a/%2e./b', 'http://example.com/a/%2e/b', 'http://example.com/a/..', 'http://example.com/a/.',
  'http://example.com/a/%2e', 'http://example.com/a/...', 'http://example.com/a/%2e%2e%2f..',
  'http://example.com/foo/..bar', 'http://example.com/a/b/..?q', 'http://example.com/a/b/.#f',
  'non-special://h/a/../b', 'non-special://h/a/%2e%2e/b', 'non-special:/a/../../b', 'non-special:/.//p',
  'non-special:/..//p', 'web+demo:/a/..//b',
  // IPv4 in its number forms
  'http://0x7f.1/', 'http://127.0.0.1/', 'http://2130706433/', 'http://017700000001/', 'http://0x7f000001/',
  'http://127.1/', 'http://127.0.1/', 'http://0177.0.0.1/', 'http://0x7F.0X0.0.1/', 'http://0/',
  'http://0x/', 'http://00/', 'http://0x0.0x0/', 'http://1.2.3.4./', 'http://1.2.3.4../', 'http://1.2.3.4.5/',
  'http://256.0.0.1/', 'http://1.256.0.1/', 'http://1.2.3.256/', 'http://1.2.65535/', 'http://1.2.65536/',
  'http://1.16777215/', 'http://1.16777216/', 'http://4294967295/', 'http://4294967296/',
  'http://0xffffffff/', 'http://0x100000000/', 'http://09/', 'http://08.1/', 'http://0x7g.1/',
  'http://1.2.3.09/', 'http://example.1/', 'http://example.0x1/', 'http://1.example/', 'http://1.2.3.4.example/',
  'http://0x.0x.0/', 'http://%30%78%37%66.1/', 'http://127.0.0.1:8080/', 'http://[127.0.0.1]/',
  'http://１２７.０.０.１/', 'http://0..0x300/', 'http://999999999999999999999/', 'file://0x7f.1/x',
  'non-special://0x7f.1/', 'http://1.2.3.4:0/', 'http://00000000000000000000000001.1/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[1:0:0:0:0:0:0:0]/',
  'http://[1::]/', 'http://[1:0:0:2:0:0:0:3]/', 'http://[1:0:0:2:0:0:3:4]/', 'http://[2001:DB8::AB:1]:8080/',
  'http://[::ffff:192.168.0.1]/', 'http://[::1.2.3.4]/', 'http://[::127.0.0.1.]/', 'http://[::1.2.3]/',
  'http://[::1.2.3.4.5]/', 'http://[::1.2.3.256]/', 'http://[::1.2.3.04]/', 'http://[1:2:3:4:5:6:7:8]/',
  'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1:2:3:4:5:6:7::]/', 'http://[1:2:3:4:5:6::1.2.3.4]/',
  'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[:1]/', 'http://[1:]/', 'http://[1:::2]/', 'http://[1::2::3]/',
  'http://[12345::]/', 'http://[::1/', 'http://::1]/', 'http://[::1]x/', 'http://[::1]:65535/',
  'http://[::1]:65536/', 'http://[0:0:0:0:0:ffff:7f00:1]/', 'http://[fe80::1%25eth0]/', 'http://[]/',
  'non-special://[1:2:0:0:5:0:0:0]/', 'non-special://[::1/', 'file://[::1]/x', 'http://[::ABCD:0:0:0]/',
  // ports
  'http://example.com:80/', 'http://example.com:0080/', 'http://example.com:8080/', 'http://example.com:/',
  'http://example.com:65535/', 'http://example.com:65536/', 'http://example.com:-1/', 'http://example.com:8a/',
  'https://example.com:443/', 'https://example.com:80/', 'ws://example.com:80/', 'wss://example.com:443/',
  'ftp://example.com:21/', 'ftp://example.com:22/', 'file://example.com:80/', 'non-special://h:80/',
  'non-special://h:/', 'http://:80/', 'http://example.com:1:2/', 'http://example.com: 80/',
  // hosts
  'http://EXAMPLE.com/', 'http://exa mple.com/', 'http://exa%20mple.com/', 'http://exa<mple.com/',
  'http://exa^mple.com/', 'http://exa|mple.com/', 'http://exa%mple.com/', 'http://a%41.com/', 'http://%zz/',
  'http://%25/', 'http://a%00b/', 'http://a\u0000b/', 'http://a\u007fb/', 'http://ex_ample.com/',
  'http://a..b/', 'http://./', 'http://../', 'http://a.b--c.de/', 'http://-x-/', 'http://xn--/',
  'http://xn--a.com/', 'http://xn--mller-kva.de/', 'http://XN--MLLER-KVA.de/', 'http://müller.de/',
  'http://MÜLLER.de/', 'http://faß.de/', 'http://пример.рф/', 'http://例え.テスト/', 'http://a。b.com/',
  'http://a．b｡com/', 'http://ｅｘａｍｐｌｅ.com/', 'http://ex_ample.müller.de/', 'http://ab--c.müller.de/',
  'http://a\u00adb.com/', 'http://\u00ad/', 'http://a\u200db.com/', 'http://%C3%BC.de/', 'http://%ff/',
  'http://ex%2fample.com/', 'http://ex%3aample.com/', 'http://a.b.c.d.e.f.g/', 'non-special://EXAMPLE.com/',
  'non-special://ex%2fample.com/', 'non-special://ü.de/', 'non-special://exa mple/', 'non-special://a<b/',
  'non-special://a^b/', 'non-special://a|b/', 'non-special://a%b/', 'non-special://a\u0001b/',
  'tessaron://caf\u00e9/', 'http://xn--ls8h.la/', 'http://💩.la/', 'http://\u2488.com/',
  // percent-encoding in path, query and fragment
  'http://example.com/a b', 'http://example.com/a"b', "http://example.com/a'b", 'http://example.com/a<b>c',
  'http://example.com/a`b', 'http://example.com/a{b}c', 'http://example.com/a^b', 'http://example.com/a|b',
  'http://example.com/a%b', 'http://example.com/a%2fb', 'http://example.com/a%zzb', 'http://example.com/é',
  'http://example.com/日本', 'http://example.com/\u0001\u001f\u007f', 'http://example.com/a;b=c,d',
  'http://example.com/?a b', 'http://example.com/?a"b', "http://example.com/?a'b", 'http://example.com/?a<b>',
  'http://example.com/?a`b{}', 'http://example.com/?é', 'http://example.com/?a#b#c', 'http://example.com/??',
  'http://example.com/?', 'http://example.com/#', 'http://example.com/?#', 'http://example.com/#a b',
  'http://example.com/#a"b', "http://example.com/#a'b", 'http://example.com/#a<b>`c', 'http://example.com/#é',
  'http://example.com/#a#b', 'http://example.com/#?x', 'http://example.com/#\u0000', 'non-special://h/?a\'b',
  'non-special://h/a b?c d#e f', 'non-special://h/é?é#é', 'mailto:a b', 'mailto:é', 'about:blank?a b#c d',
  // control characters, tabs and newlines
  ' http://example.com/ ', '\u0000\u001fhttp://example.com/\u0000 ', '\thttp://example.com/\n',
  'ht\ttp://exa\nmple.com/pa\rth?qu\tery#fra\ngment', 'http://example.com/a\u000bb', 'http://example.com/a\u000cb',
  'http://exa\u000bmple.com/', 'http\u0000://example.com/', 'http://example.com/\u0000', 'java\nscript:alert(1)',
  'https://app.tessaron.chat\t/app', 'https://app\n.tessaron.chat/app', '\u0020\u0020about:blank\u0020',
  // schemes
  'about:blank', 'about:blank#x', 'about:blank?x', 'about:srcdoc', 'ABOUT:BLANK', 'about:Blank', 'about:',
  'about://blank', 'data:text/html,<b>hi</b>', 'data:,a b', 'data:a b ?x', 'data:a b #x', 'data:text/plain;base64,SGk=',
  'mailto:someone@example.com', 'mailto:someone@example.com?subject=Hi there', 'MAILTO:x@y.z', 'mailto:',
  'mailto://x@y.z', 'tessaron:', 'tessaron://', 'tessaron://app/whatever/else/and/more',
  'tessaron://channels/@me/123', 'tessaron:channels/123', 'tessaron:/channels/123', 'TESSARON://Channels/1',
  'tessaron://channels/1/2/3/4', 'tessaron://invite/a%20b', 'tessaron://invite/a b', 'tessaron://settings',
  'tessaron://channels//123', 'tessaron://channels/123?x=1#y', 'tessaron://@me/1', 'tessaron://u:p@channels:9/1',
  'tessaron://[::1]/x', 'tessaron://channels:x/1', 'app://offline/', 'app://offline', 'app://picker/index.html',
  'app:offline', 'javascript:alert(1)', 'JavaScript:alert(1)', 'blob:https://app.tessaron.chat/uuid',
  'blob:http://a.example:81/x', 'blob:file:///x', 'blob:blob:https://a.example/', 'blob:about:blank',
  'blob:', 'ftp://user:pw@example.com/file.txt', 'ws://example.com/socket?x', 'wss://EXAMPLE.com:8443',
  'ws://example.com', 'view-source:https://example.com/', 'chrome://settings', 'sc:', 'sc:/', 'sc://',
  'sc:///', 'sc://x', 'sc://x/', 'sc://%/', 'a+b-c.d://x/', 'a_b://x/', '1a://x/', '+a://x/', ':foo', '',
  ' ', 'http:', 'https:', 'https://', 'http:///', 'http://', 'http:/', 'http:?x', 'http:#x', 'http://?x',
  'http://#x', 'http:a', 'https:\\', 'localhost:8080', 'example.com', '/path', '//example.com/x',
  'http://example.com', 'HTTP://EXAMPLE.COM/PATH', 'http://example.com/path?Query#Frag',
  // file: URLs
  'file:///', 'file://', 'file:', 'file:/', 'file:///C:/x', 'file:///C|/x', 'file:C:/x', 'file:/C:/x',
  'file://C:/x', 'file://localhost/x', 'file://LOCALHOST/x', 'file://localhost', 'file://example.com/x',
  'file://EXAMPLE.com/share', 'file:///home/user/a b.txt', 'file:///a/../../b', 'file:///C:/../..',
  'file:///C:/a/..', 'file://host/C|/x', 'file:..', 'file:.', 'file:/..', 'file:///a?b#c', 'file:///%2e%2e/x',
  'file://[1::8]/x', 'file://ü.de/x', 'file://%/', 'file:\\\\localhost\\C:\\x', 'FILE:///X', 'file:c:\\x',
  'file:///c:', 'file:////x', 'file://///x',
];

// Inputs resolved against a base (the API-base join resolves this way).
const relative = [
  ['api/v9', 'https://api.tessaron.chat/'], ['/api/v9', 'https://app.tessaron.chat/app/x'],
  ['../x', 'https://example.com/a/b/c'], ['../../../../x', 'https://example.com/a/b'], ['./x', 'https://example.com/a/b'],
  ['x', 'https://example.com/a/'], ['', 'https://example.com/a?b#c'], ['?q', 'https://example.com/a?b#c'],
  ['#f', 'https://example.com/a?b#c'], ['//other.example/x', 'https://example.com/a'],
  ['///other.example/x', 'https://example.com/a'], ['\\\\other.example\\x', 'https://example.com/a'],
  ['\\x', 'https://example.com/a/b'], ['https:x', 'https://example.com/a/b'], ['https:/x', 'https://example.com/a/b'],
  ['https://other.example', 'https://example.com/'], ['http:x', 'https://example.com/a/b'], ['ws:x', 'wss://example.com/a'],
  ['mailto:x', 'https://example.com/'], ['x', 'about:blank'], ['#x', 'about:blank'], ['#x', 'data:text/plain,abc'],
  ['?x', 'mailto:a@b'], ['x', 'non-special://h/a/b'], ['/x', 'non-special://h/a/b'], ['//g/x', 'non-special://h/a/b'],
  ['../x', 'non-special:/a/b'], ['x', 'non-special:/a/b'], ['%2e%2e/x', 'https://example.com/a/b/c'],
  ['.%2E/x', 'https://example.com/a/b/c'], [' /x ', 'https://example.com/a'], ['\t/x\n', 'https://example.com/a'],
  ['x', 'file:///C:/a/b'], ['/x', 'file:///C:/a/b'], ['..', 'file:///C:/'], ['C|/x', 'file:///a/b'],
  ['//host/x', 'file:///a'], ['x', 'file://host/a/b'], ['?q', 'file:///a/b'], ['#f', 'file:///a/b'], ['', 'file:///a/b?c'],
  ['/', 'file://host/a'], ['\\\\server\\x', 'file:///a'], ['file:x', 'file:///a/b'], ['file:/x', 'file://host/a'],
  ['file:', 'file:///a/b?c#d'], ['D:/x', 'file:///C:/a'], ['/D:/x', 'file:///C:/a'], ['x', 'http://[::1]:8080/a/b'],
  ['http://app.tessaron.chat@evil.example/', 'https://app.tessaron.chat/'], ['x', 'blob:https://a.example/u'],
  ['tessaron:channels/1', 'https://app.tessaron.chat/'], ['/v9', 'https://api.tessaron.chat/api'],
  ['a?b#c', 'https://user:pw@example.com:8080/x/y'], ['//', 'https://example.com/a'], ['//@/', 'https://example.com/a'],
];

// Huge inputs: long paths, hosts, userinfo and many dot segments.
const huge = [
  'http://example.com/' + 'x'.repeat(20000),
  'http://' + 'a'.repeat(4000) + '.com/',
  'http://example.com/' + '../'.repeat(3000) + 'x',
  'http://example.com/' + './'.repeat(3000) + 'x',
  'http://example.com/?' + ' '.repeat(3000),
  'http://example.com/#' + '"'.repeat(3000),
  'https://' + 'a@'.repeat(2000) + 'evil.example/',
  'http://example.com:' + '0'.repeat(2000) + '8080/',
  'http://' + '0'.repeat(2000) + '1/',
  'http://[' + '1:'.repeat(1000) + '1]/',
  'http://example.com/' + 'é'.repeat(2000),
  '\t'.repeat(2000) + 'http://example.com/' + '\n'.repeat(2000),
  'tessaron://channels/' + 'a'.repeat(5000),
];

function record(input, base) {
  const c = base === undefined ? { input } : { input, base };
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    Object.assign(c, {
      href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
      host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    });
  } catch {
    c.failure = true;
  }
  return c;
}

const cases = [
  ...absolute.map((s) => record(s)),
  ...relative.map(([s, b]) => record(s, b)),
  ...huge.map((s) => record(s)),
];
const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'unit', 'core', 'url_corpus.json');
writeFileSync(out, '[\n' + cases.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
console.log(`written to ${out}`);

import { splitAddresses } from './addresses';

// Each case: the text and the addresses found in it, in order.
const CASES: readonly (readonly [string, readonly string[]])[] = [
  ['router started on 127.0.0.1:19099 with data in /home/u/.local/share/x', ['127.0.0.1:19099']],
  ['The router could not listen on 127.0.0.1:19111. Another program may be using the port.', ['127.0.0.1:19111']],
  ['路由无法监听 127.0.0.1:19111，可能有其他程序正在使用该端口。', ['127.0.0.1:19111']],
  ['本安装将只监听 127.0.0.1 与你输入的端口', ['127.0.0.1']],
  ['Open https://gitcode.example/login/device?code=AB-12.', ['https://gitcode.example/login/device?code=AB-12']],
  ['(see http://127.0.0.1:19099/v1)', ['http://127.0.0.1:19099/v1']],
  ['https://en.wikipedia.org/wiki/Port_(computer_networking), then', ['https://en.wikipedia.org/wiki/Port_(computer_networking)']],
  ['"baseURL": "http://127.0.0.1:19099/v1",', ['http://127.0.0.1:19099/v1']],
  ['relay relay.vornelith.example:443 refused; [::1]:19099 and localhost:8080 too', ['relay.vornelith.example:443', '[::1]:19099', 'localhost:8080']],
  ['打开 https://example.org/a。', ['https://example.org/a']],
  // Not addresses: versions, times, paths, a number with too many parts, a port too long.
  ['version 0.6.1 at 12:30 in /home/u/com.vornelith.lorq-router', []],
  ['1.2.3.4.5 and v127.0.0.1 and 127.0.0.1:190999', []],
  ['', []],
];

describe('splitAddresses', () => {
  it.each(CASES)('%j', (text, addresses) => {
    const parts = splitAddresses(text);
    expect(parts.filter((part) => part.address).map((part) => part.text)).toEqual(addresses);
    expect(parts.map((part) => part.text).join('')).toBe(text);
    expect(parts.every((part) => part.text !== '')).toBe(true);
  });
});

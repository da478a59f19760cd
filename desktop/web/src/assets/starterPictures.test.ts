import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// Width, height and frame kind from the first start-of-frame marker of a JPEG.
function jpegFrame(bytes: Uint8Array): { marker: number; width: number; height: number } {
  expect([bytes[0], bytes[1]]).toEqual([0xff, 0xd8]);
  let pos = 2;
  while (pos + 9 < bytes.length && bytes[pos] === 0xff) {
    const marker = bytes[pos + 1] ?? 0;
    const length = ((bytes[pos + 2] ?? 0) << 8) | (bytes[pos + 3] ?? 0);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return {
        marker,
        height: ((bytes[pos + 5] ?? 0) << 8) | (bytes[pos + 6] ?? 0),
        width: ((bytes[pos + 7] ?? 0) << 8) | (bytes[pos + 8] ?? 0),
      };
    }
    pos += 2 + length;
  }
  throw new Error('no frame header');
}

describe('starter pictures', () => {
  it.each([
    ['iso-microservices.jpg', 213],
    ['cicd-pipeline.jpg', 288],
    ['ai-pair-programming.jpg', 288],
  ])('%s is a baseline JPEG of 512 x %i', (name, height) => {
    // Vitest runs from the project folder.
    const bytes = readFileSync(join(process.cwd(), 'src/assets/starter', name));
    expect(jpegFrame(bytes)).toEqual({ marker: 0xc0, width: 512, height });
  });
});

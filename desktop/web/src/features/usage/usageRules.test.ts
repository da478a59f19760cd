import { formatTokens, formatUsageTime, pageCount, percentOf, toneOf } from './usageRules';

describe('usage rules', () => {
  it.each([
    [999_999, '999,999'],
    [1_000_000, '1,000,000(1.0M)'],
    [1_234_567, '1,234,567(1.2M)'],
  ])('tokens %d', (value, text) => {
    expect(formatTokens(value, 'en')).toBe(text);
  });

  it.each([
    [30, 'healthy'],
    [30.01, 'warning'],
    [70, 'warning'],
    [70.5, 'danger'],
  ])('tone of %d', (percent, tone) => {
    expect(toneOf(percent)).toBe(tone);
  });

  it('keeps percentages between 0 and 100 and has none without a positive limit', () => {
    expect(percentOf(150, 100)).toBe(100);
    expect(percentOf(5, 0)).toBeNull();
    expect(percentOf(5, undefined)).toBeNull();
  });

  it('counts pages of ten rows, at least one', () => {
    expect([0, 10, 11, 23].map(pageCount)).toEqual([1, 1, 2, 3]);
  });

  it('shows times in Beijing time whatever the local zone', () => {
    expect(formatUsageTime('2026-03-01T00:30:00Z', 'en')).toBe('Mar 1, 2026, 8:30 AM');
  });
});

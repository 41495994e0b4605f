import { describe, expect, it } from 'vitest';
import { openedUrl, recordLink } from './record-links';

describe('record links', () => {
  it.each([
    ['nupi://record', { title: null }],
    ['nupi:record?name=Weekly', { title: 'Weekly' }],
    ['nupi://record/?name=%20Team%0A%09sync%20%20now%20', { title: 'Team sync now' }],
    [`nupi://record?name=${'x'.repeat(100)}`, { title: 'x'.repeat(80) }],
    ['https://app.nupi.example/record/start?name=Plan', { title: 'Plan' }],
    ['https://elsewhere.example/record/start?name=Plan', undefined],
    ['nupi://open/record', undefined],
    ['nupi://meeting/abc', undefined],
    ['not a url', undefined],
  ])('%s', (url, want) => {
    expect(recordLink(url, 'https://app.nupi.example')).toEqual(want);
  });

  it('reads the address of an opened payload', () => {
    expect(openedUrl('nupi://record')).toBe('nupi://record');
    expect(openedUrl({ url: 'nupi://x' })).toBe('nupi://x');
    expect(openedUrl({ urls: ['nupi://y'] })).toBe('nupi://y');
    expect(openedUrl(7)).toBeNull();
  });
});

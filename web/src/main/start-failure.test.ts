import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';

// The module as a page in that language loads it.
async function inLanguage(lang: 'en' | 'de') {
  const store = new FakeStorage();
  store.map.set('lang', lang);
  vi.stubGlobal('localStorage', store);
  vi.resetModules();
  const m = await import('./start-failure');
  const { tablesByCode } = await import('../i18n/index');
  return { startFailure: m.startFailure, en: tablesByCode.en, de: tablesByCode.de };
}

beforeEach(() => vi.resetModules());
afterEach(() => vi.unstubAllGlobals());

// Native text → its class, report kind and reopen; the table holds for
// every language, only the words differ.
const CASES: Array<[string, string, 'record_permission' | 'record_start', boolean]> = [
  ['permission denied: linux-mic-muted — the microphone is muted in the sound settings.', 'startMuted', 'record_permission', false],
  ['permission denied: linux-no-mic — Nupi finds no microphone on this computer.', 'startNoMic', 'record_permission', false],
  ['permission denied: portal', 'startNoAccess', 'record_permission', false],
  ['a recording is already open', 'startAlready', 'record_start', true],
  ['already busy with a recording', 'startAlready', 'record_start', true],
  ['a call is using the microphone', 'startInCall', 'record_start', false],
  ['the sound server did not answer; is PulseAudio or PipeWire running?', 'startNoServer', 'record_start', false],
  ['the sound server would not answer', 'startNoServer', 'record_start', false],
  ['no input named alsa_input.usb-headset', 'startNoInput', 'record_start', false],
  ['no sound output on this machine', 'startNoOutput', 'record_start', false],
  ['already ............................ recording', 'startOther', 'record_start', false],
  ['a meter on mic-1 stopped before it opened', 'startOther', 'record_start', false],
];

describe('start failures', () => {
  it.each(['en', 'de'] as const)('each class has its own text in %s', async (lang) => {
    const { startFailure, en, de } = await inLanguage(lang);
    const table = lang === 'de' ? de : en;
    for (const [native, key, kind, reopen] of CASES) {
      const f = startFailure(native);
      expect(f.key, native).toBe(key);
      expect(f.text, native).toBe(table[f.key]);
      expect(f.text, native).not.toBe('');
      expect(f.kind, native).toBe(kind);
      expect(f.reopen, native).toBe(reopen);
      // Only a failure no class names carries the native text under it.
      expect(f.details, native).toBe(key === 'startOther' ? native : null);
    }
    const keys = new Set(CASES.map((c) => c[1]));
    const texts = new Set([...keys].map((k) => table[k as keyof typeof table]));
    expect(texts.size).toBe(keys.size);
  });

  it('the texts are the English ones in English, and German in German', async () => {
    const en = await inLanguage('en');
    expect(en.startFailure('the sound server did not answer').text).toContain('No sound server (PulseAudio or PipeWire) is running');
    expect(en.startFailure('x').text).toBe('Could not start recording — Close anything else that is listening, then try again.');
    const de = await inLanguage('de');
    expect(de.startFailure('the sound server did not answer').text).toContain('Es läuft kein Soundserver');
    expect(de.startFailure('no sound output on this machine').text).not.toBe(de.en.startNoOutput);
  });

  it('an empty failure shows the catch-all without a details line', async () => {
    const { startFailure } = await inLanguage('en');
    expect(startFailure('').details).toBeNull();
    expect(startFailure(new Error('boom')).details).toBe('boom');
  });
});

// Record links: "nupi:" addresses whose host or path is "record", and the
// product's web address with the path "/record/start", may carry a title.

/** The meeting title a record link carries, or undefined when it is no record link. */
export function recordLink(url: string, webOrigin: string | null): { title: string | null } | undefined {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return undefined;
  }
  let isRecord = false;
  if (u.protocol === 'nupi:') {
    const host = u.hostname.toLowerCase();
    const path = u.pathname.replace(/^\/+|\/+$/g, '').toLowerCase();
    isRecord = host === 'record' || (host === '' && path === 'record');
  } else if (webOrigin !== null && u.origin === webOrigin) {
    isRecord = u.pathname.replace(/\/+$/, '') === '/record/start';
  }
  if (!isRecord) return undefined;
  const raw = u.searchParams.get('name');
  if (raw === null) return { title: null };
  // eslint-disable-next-line no-control-regex
  const clean = raw.replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 80);
  return { title: clean === '' ? null : clean };
}

/** The address out of an "nupi://opened" payload (a text or a record with `url`). */
export function openedUrl(payload: unknown): string | null {
  if (typeof payload === 'string') return payload;
  if (payload !== null && typeof payload === 'object') {
    const p = payload as { url?: unknown; urls?: unknown };
    if (typeof p.url === 'string') return p.url;
    if (Array.isArray(p.urls) && typeof p.urls[0] === 'string') return p.urls[0];
  }
  return null;
}

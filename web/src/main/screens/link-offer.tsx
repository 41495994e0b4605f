// The link offer: when the native side could not open a browser, the
// address of a trip is offered with a copy button. Its opening waits while
// another sheet is open; closing it without copying gives the trip up.
import { useEffect, useState } from 'preact/hooks';
import { closeLinkOffer, linkOffer, linkOfferCopied, linkOfferShown, onLinkOffer, type LinkOffer } from '../../core/trips';
import { uiText } from '../../i18n/index';
import { Icon } from './icons';
import { Sheet } from './ui';

export const WAIT_STEP_MS = 500;

export function LinkOfferDialog({ copy }: { copy(text: string): Promise<void> }) {
  const [offer, setOffer] = useState<LinkOffer | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const show = (o: LinkOffer | null, held: boolean) => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (o === null) {
        setOffer(null);
        return;
      }
      // Wait in steps while another sheet is open.
      if ([...document.querySelectorAll('[data-layer="sheet"]')].some((el) => !el.closest('[data-link-offer]'))) {
        setOffer(null);
        timer = setTimeout(() => show(linkOffer(), true), WAIT_STEP_MS);
        return;
      }
      setCopied(false);
      setOffer(o);
      linkOfferShown(held);
    };
    const off = onLinkOffer((o) => show(o, false));
    return () => {
      off();
      if (timer !== null) clearTimeout(timer);
    };
  }, []);
  if (!offer) return null;
  return (
    <div data-link-offer>
      <Sheet question={uiText('linkOfferTitle')} cancelLabel={uiText('close')} onClose={() => void closeLinkOffer()} testId="link-offer">
        <p class="sheet-note" data-testid="link-hint">
          {uiText(offer.waiting ? 'linkOfferWaitingHint' : 'linkOfferHint')}
        </p>
        <div class="link-box">
          <code class="link-url" data-testid="link-url">
            {offer.url}
          </code>
          <button
            type="button"
            class="btn"
            data-testid="link-copy"
            onClick={() =>
              void copy(offer.url).then(() => {
                linkOfferCopied();
                setCopied(true);
              })
            }
          >
            <Icon name={copied ? 'check' : 'copy'} size={16} />
            <span>{copied ? uiText('copied') : uiText('copyLink')}</span>
          </button>
        </div>
      </Sheet>
    </div>
  );
}

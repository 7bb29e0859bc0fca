// Rich text from the service, reduced to formatting markup before it is shown: anything not on
// the list below (scripts, frames, forms, styles, media) is dropped with its content, every
// attribute but a link's safe address is removed.

const KEPT = new Set([
  'p', 'br', 'b', 'strong', 'i', 'em', 'u', 's', 'strike', 'del', 'ins', 'mark', 'small', 'sub', 'sup',
  'ul', 'ol', 'li', 'blockquote', 'pre', 'code', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'a', 'span', 'div',
  'table', 'thead', 'tbody', 'tr', 'th', 'td',
]);

// Elements whose text is kept (as plain text) when the element itself is not.
const UNWRAPPED = new Set(['font', 'center', 'label', 'section', 'article', 'header', 'footer', 'abbr', 'cite', 'q']);

const SAFE_HREF = /^(https?:|mailto:|tel:)/i;

function clean(node: Node, into: Node, doc: Document): void {
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      into.appendChild(doc.createTextNode(child.textContent ?? ''));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const el = child as Element;
    const tag = el.tagName.toLowerCase();
    if (KEPT.has(tag)) {
      const copy = doc.createElement(tag);
      if (tag === 'a') {
        const href = (el.getAttribute('href') ?? '').trim();
        if (SAFE_HREF.test(href)) {
          copy.setAttribute('href', href);
          copy.setAttribute('target', '_blank');
          copy.setAttribute('rel', 'noopener noreferrer');
        }
      }
      clean(el, copy, doc);
      into.appendChild(copy);
    } else if (UNWRAPPED.has(tag)) {
      clean(el, into, doc);
    }
  }
}

export function sanitizeHtml(html: string): string {
  const source = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  const out = document.implementation.createHTMLDocument('');
  const root = out.createElement('div');
  clean(source.body, root, out);
  return root.innerHTML;
}

import { useEffect, useRef } from 'react';
import { attachDragRegion, currentWindow } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';

const glyph = { width: 10, height: 10, viewBox: '0 0 10 10', fill: 'none', stroke: 'currentColor', strokeWidth: 1.2, 'aria-hidden': true };

/** The window's own title bar, drawn only when the page has class `frameless`. */
export function TitleBar() {
  const { t } = useI18n();
  const barRef = useRef(null);
  const titleRef = useRef(null);
  const frameless = document.documentElement.classList.contains('frameless');
  useEffect(() => {
    if (!frameless) return undefined;
    const offBar = attachDragRegion(barRef.current);
    const offTitle = attachDragRegion(titleRef.current);
    return () => { offBar(); offTitle(); };
  }, [frameless]);
  if (!frameless) return null;
  const run = (op) => () => { op().catch(() => {}); };
  return (
    <div className="titlebar" ref={barRef} data-drag-region="">
      <div className="tb-title" ref={titleRef} data-drag-region="">Quillfern</div>
      <button type="button" className="tb-btn" title={t('minimize')} onClick={run(currentWindow.minimize)}>
        <svg {...glyph}><path d="M0 5h10" /></svg>
      </button>
      <button type="button" className="tb-btn" title={t('maximize')} onClick={run(currentWindow.toggleMaximize)}>
        <svg {...glyph}><rect x="1.5" y="1.5" width="7" height="7" rx="1.5" /></svg>
      </button>
      <button type="button" className="tb-btn close" title={t('close')} onClick={run(currentWindow.close)}>
        <svg {...glyph}><path d="M0 0l10 10M10 0L0 10" /></svg>
      </button>
    </div>
  );
}

import { useEffect, useState } from 'react';
import { NativeBridge, errorText } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { Icon, Switch } from '../widgets/index.js';

/** Access for AI agents on this computer: the switch and the setup snippets. */
export function AgentsTab({ state, onMessage }) {
  const { t } = useI18n();
  const [snippets, setSnippets] = useState(null);
  useEffect(() => {
    let live = true;
    NativeBridge.getAgentSetup().then(
      (setup) => { if (live) setSnippets(Array.isArray(setup?.snippets) ? setup.snippets : []); },
      (e) => console.warn('get_agent_setup:', errorText(e)),
    );
    return () => { live = false; };
  }, []);
  const copy = (code) => {
    NativeBridge.copyLocal(code).then(() => onMessage(t('copied')), (e) => onMessage(errorText(e)));
  };
  return (
    <div className="agents">
      <div className="card agent-head">
        <div className="row">
          <div className="grow stack-sm">
            <div className="agent-title">{t('agentAccess')}</div>
            <div className="muted small">{t('agentAccessHelp')}</div>
          </div>
          <Switch checked={!!state.agent_access} onChange={(on) => { NativeBridge.setAgentAccess(on).catch(() => {}); }} />
        </div>
      </div>
      {(snippets ?? []).map((s) => (
        <div className="card snippet" key={s.id}>
          <div className="snippet-head">
            <span className="snippet-title">{s.id === 'other' ? t('agent.other') : s.agent}</span>
            <button type="button" className="btn small" onClick={() => copy(s.code)}>
              <Icon name="copy" size={14} />{t('copy')}
            </button>
          </div>
          <div className="muted small">{t('how.' + s.id)}</div>
          <pre>{s.code}</pre>
        </div>
      ))}
      <div className="muted small">{t('chatgptNote')}</div>
    </div>
  );
}

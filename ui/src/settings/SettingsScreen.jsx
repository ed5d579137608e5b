// Stand-in until the settings screen is built: Back, the "My nick" card, and
// the About card with the update check.
import { NickAccountCard } from '../contacts/NickAccountCard.jsx';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { Icon } from '../shell/Icon.jsx';
import { UpdateCheckButton } from '../shell/update.jsx';

export function SettingsScreen({ onBack, state, onMessage }) {
  const { t } = useI18n();
  return (
    <div className="screen">
      <div className="chat-top">
        <button type="button" className="icon-btn" title={t('back')} onClick={onBack}><Icon name="back" /></button>
        <div className="chat-title grow">{t('settings')}</div>
      </div>
      <div className="settings">
        <h3>{t('nickTitle')}</h3>
        <NickAccountCard state={state} onMessage={onMessage} />
        <div className="card about">
          <img className="logo logo-img" src="/logo.png" alt="" />
          <div className="about-text"><b>Quillfern</b><div className="muted small">{t('aboutText')}</div></div>
          <UpdateCheckButton onMessage={onMessage} />
        </div>
      </div>
    </div>
  );
}

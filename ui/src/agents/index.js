// The AI-agents tab: the switch that gives local AI agents access to this
// device and the lines that add the tool server to an AI tool.
export { AgentsTab } from './AgentsTab.jsx';

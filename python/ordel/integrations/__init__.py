"""Adapters that put an ordel.Guard in front of an agent framework's tools.

One module per framework, each an optional extra of the package:

- ``ordel.integrations.mcp``: MCP servers built with the ``mcp`` package
  (``pip install 'ordel-py[mcp]'``);
- ``ordel.integrations.langchain``: LangChain agents made with
  ``create_agent`` (``pip install 'ordel-py[langchain]'``);
- ``ordel.integrations.openai_agents``: the OpenAI Agents SDK
  (``pip install 'ordel-py[openai-agents]'``).

Importing this package imports no framework; importing an adapter whose
framework is missing raises ImportError naming the extra to install. See
docs/integrations.md.
"""
